#include "screens/home_screen.h"

#include <QHBoxLayout>

#include "providers/app_state_provider.h"
#include "state/provider_scope.h"
#include "widgets/divider.h"
#include "widgets/main_area.h"
#include "widgets/sidebar.h"

HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("homeScreen"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _sidebar = new Sidebar(this);
    _divider = new Divider(Qt::Vertical, this);
    _mainArea = new MainArea(this);
    layout->addWidget(_sidebar);
    layout->addWidget(_divider);
    layout->addWidget(_mainArea, 1);

    _appState = state::ProviderScope::root().listen(
        appStateProvider, [this](const AppState*, const AppState& next) { onAppState(next); },
        {.fireImmediately = true});
}

void HomeScreen::onAppState(const AppState& state) {
    // The main-area screens take their content from the state; until they exist the area stays empty.
    _mainArea->setProperty("screenKind", static_cast<int>(state.currentScreen));
}
