#pragma once

#include <QWidget>

#include "models/app_state.h"
#include "state/provider_container.h"

class Sidebar;
class Divider;
class MainArea;

// The main window's content: the sidebar, a one-pixel divider and the main area.
class HomeScreen : public QWidget {
    Q_OBJECT
  public:
    explicit HomeScreen(QWidget* parent = nullptr);

    Sidebar* sidebar() const { return _sidebar; }
    Divider* divider() const { return _divider; }
    MainArea* mainArea() const { return _mainArea; }

  private:
    void onAppState(const AppState& state);

    Sidebar* _sidebar;
    Divider* _divider;
    MainArea* _mainArea;
    state::ProviderSubscription _appState;
};
