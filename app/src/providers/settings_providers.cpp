/*
 * Supplies the diagnostic-logging flag as an async value and carries out the two ways of answering
 * the usage-statistics question. The notifier starts out loading, and build(), reload() and
 * setEnabled() all lead to read(), which puts the backend's answer into the state. The
 * usage-statistics functions write through the telemetry sink and then invalidate the two flag
 * providers, so what the screens show comes from a new read and not from the value just asked for.
 */
#include "providers/settings_providers.h"

#include <QCoreApplication>

#include "async/fire_and_forget.h"
#include "providers/telemetry_providers.h"

const state::Provider<std::shared_ptr<DiagnosticLoggingBackend>> diagnosticLoggingBackendProvider(
    QStringLiteral("diagnosticLoggingBackend"), [](state::Ref&) -> std::shared_ptr<DiagnosticLoggingBackend> {
        static const auto backend = std::make_shared<CoreDiagnosticLoggingBackend>();
        return backend;
    });

const state::NotifierProvider<DiagnosticLoggingNotifier> diagnosticLoggingEnabledProvider(
    QStringLiteral("diagnosticLoggingEnabled"), [] { return std::make_shared<DiagnosticLoggingNotifier>(); });

state::AsyncValue<bool> DiagnosticLoggingNotifier::build() {
    // The first read starts once the built state is in place, so that even an instant answer lands.
    auto backend = ref().read(diagnosticLoggingBackendProvider);
    // The queued call may run after the notifier is destroyed; _alive goes with it, so the expired
    // pointer keeps the lambda from touching a dangling this.
    std::weak_ptr<bool> alive = _alive;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive, backend] {
            if (!alive.expired())
                async::fireAndForget(read(backend), QStringLiteral("Diagnostic logging flag"));
        },
        Qt::QueuedConnection);
    return state::AsyncValue<bool>::loading();
}

QCoro::Task<void> DiagnosticLoggingNotifier::read(std::shared_ptr<DiagnosticLoggingBackend> backend) {
    // If a reload takes number 2 while read 1 still waits, read 1 finds 1 != 2 and drops its late
    // answer.
    const quint64 mine = ++_reads;
    const bool enabled = co_await backend->isEnabled();
    // Only the newest read may land, and none after the notifier is gone.
    if (!mounted() || mine != _reads) co_return;
    setState(state::AsyncValue<bool>::data(enabled));
}

QCoro::Task<void> DiagnosticLoggingNotifier::reload() {
    if (!mounted()) co_return;
    auto backend = ref().read(diagnosticLoggingBackendProvider);
    // Hands the old value to the loading state, so it stays at hand during the new read.
    setState(state::AsyncValue<bool>::loading(state().value()));
    co_await read(std::move(backend));
}

QCoro::Task<bool> DiagnosticLoggingNotifier::setEnabled(bool enabled) {
    if (!mounted()) co_return false;
    auto backend = ref().read(diagnosticLoggingBackendProvider);
    const bool stored = co_await backend->setEnabled(enabled);
    if (mounted()) co_await read(backend);
    co_return stored;
}

namespace usage_statistics {

namespace {
void rereadFlags(state::ProviderContainer& container) {
    container.invalidate(telemetryEnabledProvider);
    container.invalidate(analyticsChoiceMadeProvider);
}
}  // namespace

QCoro::Task<void> changeFromSwitch(state::ProviderContainer& container, bool enabled) {
    auto sink = container.read(telemetrySinkProvider);
    co_await sink->setEnabled(enabled);
    co_await sink->setChoiceMade();
    rereadFlags(container);
}

QCoro::Task<void> answerConsent(state::ProviderContainer& container, bool share) {
    auto sink = container.read(telemetrySinkProvider);
    // When setEnabled answers false, the choice is not recorded, yet both flags are still read
    // again.
    if (co_await sink->setEnabled(share)) co_await sink->setChoiceMade();
    rereadFlags(container);
}

}  // namespace usage_statistics
