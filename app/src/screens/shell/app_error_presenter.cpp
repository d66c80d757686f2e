/*
 * Listens to the error message in the application state and passes it to the owner's callback
 * after the current frame. build() captures the text, and the deferred step compares it with the
 * state again, so a message replaced or cleared in the meantime is dropped.
 */
#include "screens/shell/app_error_presenter.h"

#include <QPointer>

#include "async/clock.h"
#include "providers/app_state_provider.h"
#include "state/provider_scope.h"

namespace {
auto errorMessageOf() {
    return state::select(appStateProvider, [](const AppState& s) { return s.errorMessage; });
}
}  // namespace

AppErrorPresenter::AppErrorPresenter(OnError onError, QWidget* parent)
    : QWidget(parent), _onError(std::move(onError)) {
    setObjectName(QStringLiteral("appErrorPresenter"));
    setFixedSize(0, 0);
    _message = state::ProviderScope::root().listen(
        errorMessageOf(),
        [this](const std::optional<QString>*, const std::optional<QString>& next) { build(next); },
        {.fireImmediately = true});
}

void AppErrorPresenter::rebuild() { build(state::ProviderScope::root().read(errorMessageOf())); }

void AppErrorPresenter::build(const std::optional<QString>& message) {
    if (!message) return;
    const QString captured = *message;
    QPointer<AppErrorPresenter> self(this);
    async::afterFrame(this, [self, captured] {
        if (!self) return;
        auto& container = state::ProviderScope::root();
        // Only the message that is still set is shown; a second callback finds it cleared.
        if (container.read(appStateProvider).errorMessage != captured) return;
        // Cleared before the callback runs, so a rebuild triggered from inside the callback does
        // not find the same message again.
        state::notifierOf(container, appStateProvider).clearError();
        if (self->_onError) self->_onError(self, captured);
    });
}
