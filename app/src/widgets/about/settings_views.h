#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "state/future_provider.h"
#include "state/provider.h"
#include "state/provider_container.h"

class QLabel;
class QPushButton;
class SwitchButton;

using ExportPathPicker = std::function<QCoro::Task<std::optional<QString>>(QString title)>;
using FolderOpener = std::function<QCoro::Task<void>(QString folder)>;

// The save dialog that proposes "velmora-diagnostics.txt"; none when the user cancels.
extern const state::Provider<ExportPathPicker> exportPathPickerProvider;
// That dialog, starting at `start`. It asks nothing about an existing file: the core refuses to replace
// one, and says so.
std::optional<QString> pickDiagnosticsBundlePath(const QString& title, const QString& start);
// Shows a folder in the platform's file manager.
extern const state::Provider<FolderOpener> folderOpenerProvider;

// A switch that shows a flag the core holds and changes it; it stays as the user set it, and
// disabled, until the change and its re-read are done, so a second flip never overtakes the first.
class CoreFlagToggle : public QWidget {
    Q_OBJECT
  public:
    using Change = std::function<QCoro::Task<void>(bool on)>;
    SwitchButton* switchButton() const { return _switch; }

  protected:
    CoreFlagToggle(QWidget* parent, const QString& switchName, const QString& title, const QString& body,
                   const state::FutureProvider<bool>& flag, Change change, const QString& what);

  private:
    void render();
    const state::FutureProvider<bool>& _flag;
    SwitchButton* _switch;
    bool _changing = false;
    state::ProviderSubscription _subscription;
};

// The usage-statistics switch of the about dialog.
class TelemetryToggle : public CoreFlagToggle {
    Q_OBJECT
  public:
    explicit TelemetryToggle(QWidget* parent = nullptr);
};

// The approximate-preview switch of the about dialog.
class ApproximatePreviewToggle : public CoreFlagToggle {
    Q_OBJECT
  public:
    explicit ApproximatePreviewToggle(QWidget* parent = nullptr);
};

// The diagnostic-logging switch, the log folder and the diagnostics export.
class DiagnosticLoggingToggle : public QWidget {
    Q_OBJECT
  public:
    explicit DiagnosticLoggingToggle(QWidget* parent = nullptr);
    SwitchButton* switchButton() const { return _switch; }

  private:
    void render();
    QCoro::Task<void> change(bool enabled);
    QCoro::Task<void> showFolder();
    QCoro::Task<void> exportBundle();
    void tell(const QString& message);

    SwitchButton* _switch;
    QPushButton* _showFolder;
    QPushButton* _export;
    bool _changing = false;
    state::ProviderSubscription _subscription;
};

// Asks once, above the main area, whether usage counts may be kept; gone once answered.
class AnalyticsConsentCard : public QFrame {
    Q_OBJECT
  public:
    explicit AnalyticsConsentCard(QWidget* parent = nullptr);

  private:
    void render();
    QLabel* _title;
    QLabel* _body;
    QPushButton* _decline;
    QPushButton* _accept;
    void setAnswering(bool answering);
    bool _answering = false;
    state::ProviderSubscription _subscription;
};
