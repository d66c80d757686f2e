#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <optional>

#include "services/drives/external_drives.h"

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;
class RecoveryGoalChooser;

// Says why a direct scan of the drive is not recommended; offers the disk image first, or goes on.
class USBScanWarningDialog : public QDialog {
    Q_OBJECT
  public:
    explicit USBScanWarningDialog(QWidget* parent = nullptr);
    static USBScanWarningDialog* show(QWidget* context);

    QPushButton* importFirstButton() const { return _importFirst; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* continueButton() const { return _continue; }

  private:
    void buildDrawbackRows(QVBoxLayout* column);
    QWidget* buildRecommendedBox();
    QHBoxLayout* buildActions();
    QPushButton* _importFirst;
    QPushButton* _cancel;
    QPushButton* _continue;
};

// Lists the external drives with their partitions; Scan Drive makes a scoped raw-device project of the
// chosen drive or partition, opens it and starts its scan.
class DirectUSBScanDialog : public QDialog {
    Q_OBJECT
  public:
    using DriveLister = std::function<QCoro::Task<QList<ExternalDrive>>()>;
    using AdminCheck = std::function<QCoro::Task<bool>()>;

    explicit DirectUSBScanDialog(QWidget* parent = nullptr, DriveLister lister = {},
                                 AdminCheck needsAdmin = {}, HostPlatform platform = hostPlatform());
    static DirectUSBScanDialog* show(QWidget* context);

    bool isLoading() const { return _isLoading; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<ExternalDrive>& selectedDrive() const { return _selectedDrive; }
    const std::optional<ExternalPartition>& selectedPartition() const { return _selectedPartition; }
    const QString& scanIntent() const { return _scanIntent; }
    RecoveryGoalChooser* goalChooser() const { return _goals; }

    QPushButton* scanButton() const { return _scan; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* refreshButton() const { return _refresh; }
    QLabel* checkedAtLabel() const { return _checkedAt; }
    QPushButton* closeButton() const { return _close; }
    QLabel* headline() const { return _title; }
    // The radio of a drive row (no partition) or of a partition row.
    QRadioButton* rowRadio(const QString& driveId, const std::optional<QString>& partitionId = {}) const;

    void _refreshDrives();
    void _startScan();
    void selectDrive(const ExternalDrive& drive, const std::optional<ExternalPartition>& partition);

  protected:
    void done(int result) override;

  private:
    static QCoro::Task<void> runRefresh(QPointer<DirectUSBScanDialog> self);
    static QCoro::Task<void> runStart(QPointer<DirectUSBScanDialog> self);
    void beginScan(const RawProjectSource& source);
    void render();
    void renderList();
    QWidget* driveCard(const ExternalDrive& drive);

    DriveLister _lister;
    AdminCheck _needsAdmin;
    HostPlatform _platform;
    QList<ExternalDrive> _drives;
    std::optional<ExternalDrive> _selectedDrive;
    std::optional<ExternalPartition> _selectedPartition;
    QString _scanIntent = QStringLiteral("deleted_files");
    bool _isLoading = true;
    bool _starting = false;
    bool _closed = false;
    std::optional<QString> _error;

    QLabel* _title;
    QPushButton* _refresh;
    QPushButton* _close;
    QLabel* _checkedAt;
    RecoveryGoalChooser* _goals;
    QWidget* _list;
    QVBoxLayout* _listLayout;
    QButtonGroup* _group;
    QPushButton* _cancel;
    QPushButton* _scan;
};
