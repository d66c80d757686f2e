#pragma once

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "state/provider.h"
#include "state/provider_container.h"

class QLabel;
class QPushButton;
class SwitchButton;

using ExportPathPicker = std::function<QCoro::Task<std::optional<QString>>(QString title)>;
using FolderOpener = std::function<QCoro::Task<void>(QString folder)>;

// The save dialog that proposes "velmora-diagnostics.txt"; none when the user cancels.
extern const state::Provider<ExportPathPicker> exportPathPickerProvider;
// Shows a folder in the platform's file manager.
extern const state::Provider<FolderOpener> folderOpenerProvider;

// The usage-statistics switch of the about dialog.
class TelemetryToggle : public QWidget {
    Q_OBJECT
  public:
    explicit TelemetryToggle(QWidget* parent = nullptr);
    SwitchButton* switchButton() const { return _switch; }

  private:
    void render();
    SwitchButton* _switch;
    bool _changing = false;
    state::ProviderSubscription _subscription;
};

// The approximate-preview switch of the about dialog.
class ApproximatePreviewToggle : public QWidget {
    Q_OBJECT
  public:
    explicit ApproximatePreviewToggle(QWidget* parent = nullptr);
    SwitchButton* switchButton() const { return _switch; }

  private:
    void render();
    SwitchButton* _switch;
    bool _changing = false;
    state::ProviderSubscription _subscription;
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
