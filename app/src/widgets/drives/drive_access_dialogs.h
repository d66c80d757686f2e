#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>

#include "services/drives/external_drives.h"
#include "widgets/common/icons.h"

class QLabel;
class QPushButton;
class QVBoxLayout;
class CircularSpinner;

// The title line of a drive or partition row: optional icon, the name, and a star for the partition
// Tesla records to.
class DriveTileTitle : public QWidget {
    Q_OBJECT
  public:
    DriveTileTitle(const QString& title, std::optional<IconKind> icon, std::optional<QColor> iconColor,
                   bool recommended, const QString& recommendedTooltip = {}, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return _title; }
    QLabel* star() const { return _star; }

  private:
    QLabel* _title;
    QLabel* _star = nullptr;
};

// Asks to restart the application with administrator rights; a refused restart leaves it open saying so.
class AdministratorRequiredDialog : public QDialog {
    Q_OBJECT
  public:
    using Restart = std::function<QCoro::Task<bool>()>;
    using Exit = std::function<void()>;

    AdministratorRequiredDialog(QWidget* parent, std::optional<QString> title = {},
                                std::optional<QString> message = {}, Restart restart = {}, Exit exit = {},
                                HostPlatform platform = hostPlatform());
    static AdministratorRequiredDialog* show(QWidget* context, std::optional<QString> title = {},
                                             std::optional<QString> message = {});
    static void _exitApp();

    bool isRestarting() const { return _restarting; }
    bool isDeclined() const { return _declined; }
    QPushButton* restartButton() const { return _restart; }
    QPushButton* cancelButton() const { return _cancel; }
    QLabel* declinedLabel() const { return _declinedText; }
    QLabel* messageLabel() const { return _message; }
    QLabel* headline() const { return _title; }

    void _restartNow();

  public slots:
    void reject() override;

  private:
    static QCoro::Task<void> runRestart(QPointer<AdministratorRequiredDialog> self, Restart restart,
                                        Exit exit);
    void render();

    Restart _restartOp;
    Exit _exitOp;
    bool _restarting = false;
    bool _declined = false;
    QLabel* _title;
    QLabel* _message;
    QLabel* _declinedText;
    QPushButton* _cancel;
    QPushButton* _restart;
};

// Guides the one-time raw-disk permission of macOS: explain, grant, restart, or the manual command.
class GrantAccessDialog : public QDialog {
    Q_OBJECT
  public:
    enum class Phase { explain, granting, granted, failed, cancelled };
    using Relaunch = std::function<void()>;

    GrantAccessDialog(QWidget* parent, std::optional<QString> deviceName, Relaunch relaunch = {});
    static GrantAccessDialog* show(QWidget* context, std::optional<QString> deviceName);

    Phase phase() const { return _phase; }
    const std::optional<QString>& errorText() const { return _error; }
    QString manualCommand() const;
    QList<QPushButton*> visibleButtons() const;
    QLabel* headline() const { return _title; }

    void _grant();
    void _restartApp();

  private:
    static QCoro::Task<void> runGrant(QPointer<GrantAccessDialog> self);
    void setPhase(Phase phase, std::optional<QString> error = {});
    void render();
    void renderHeading();
    QPushButton* buildBody();
    void addParagraph(const QString& text);
    QLabel* addMonospaceBox(const QString& text, const QString& tint);
    void addButtonRow(std::initializer_list<QPushButton*> list);
    QPushButton* makeCloseButton(const QString& text);
    QPushButton* makeGrantButton(const QString& text, IconKind kind);

    std::optional<QString> _deviceName;
    Relaunch _relaunch;
    Phase _phase = Phase::explain;
    std::optional<QString> _error;
    QLabel* _icon;
    QLabel* _title;
    QWidget* _body;
    QVBoxLayout* _bodyLayout = nullptr;
};

// The help for a refused raw read: the macOS grant on macOS, elsewhere what gives access on this system.
// The refused read's text, when given, leads the explanation outside macOS.
void openRawAccessHelp(QWidget* context, std::optional<QString> deviceName, const QString& failure = {},
                       HostPlatform platform = hostPlatform());
// The administrator dialog's texts where the caller gives none.
QString defaultAdminTitle(HostPlatform platform);
QString defaultAdminMessage(HostPlatform platform);
