#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "models/app_state.h"
#include "models/result_snapshot.h"
#include "state/provider_container.h"

class Sidebar;
class Divider;
class MainArea;
class AppErrorPresenter;
class OverlayDialog;

// Which screen the main area shows.
enum class MainContentKind {
    projectList,
    projectLoading,
    processing,
    emptyProject,
    clipsGrid,
    automaticResultWork
};

// The main window's content: the sidebar, a one-pixel divider and the main area, whose screen follows
// the application state alone.
class HomeScreen : public QWidget {
    Q_OBJECT
  public:
    explicit HomeScreen(QWidget* parent = nullptr);

    Sidebar* sidebar() const { return _sidebar; }
    Divider* divider() const { return _divider; }
    MainArea* mainArea() const { return _mainArea; }
    AppErrorPresenter* errorPresenter() const { return _presenter; }
    MainContentKind currentKind() const { return _kind; }

    // The switch: first matching rule wins. Automatic result work counts only for the selected project.
    static MainContentKind mainContentKind(const AppState& state,
                                           const std::optional<AutomaticResultWork>& work,
                                           bool blocksForEncryptedAssessment = false);

    static bool isRawDiskAccessError(const QString& text);
    // "disk4" for a project on /dev/rdisk4s1; none without a project or a match.
    static std::optional<QString> grantAccessDeviceName(const std::optional<Project>& project);

    static OverlayDialog* _showErrorDialog(QWidget* context, const QString& message);
    static void _showGrantAccessFlow(QWidget* context, const QString& message);

  private:
    void rebuild();

    Sidebar* _sidebar;
    Divider* _divider;
    MainArea* _mainArea;
    AppErrorPresenter* _presenter;
    MainContentKind _kind = MainContentKind::projectList;
    bool _built = false;
    state::ProviderSubscription _appState;
    state::ProviderSubscription _signedIn;
    state::ProviderSubscription _settled;
    std::shared_ptr<void> _work;
};
