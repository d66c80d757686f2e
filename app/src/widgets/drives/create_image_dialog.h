/*
 * Declares the disk-image dialog, its progress ring and the gate that leads to it. The dialog
 * keeps its state in plain fields separate from its widgets: actions and session events write the
 * fields, and one render step shows them on the form, progress or success page. Lister, backend,
 * clock and platform can be passed in, so the dialog can run without real drives. The gate checks
 * elevation before it opens the dialog and refuses further requests until that dialog is gone.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "services/drives/image_creation.h"

class QComboBox;
class QFileDialog;
class QHBoxLayout;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

// A ring that shows a fraction with the percentage and a second line in its middle.
class ProgressRing : public QWidget {
    Q_OBJECT
  public:
    explicit ProgressRing(QWidget* parent = nullptr);
    // Takes a fraction, not a percentage; values outside 0 to 1 are clamped. The caption is the
    // second line, drawn under the percentage.
    void setProgress(double progress, const QString& caption);
    QString percentText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    double _progress = 0;
    QString _caption;
};

// Copies a USB drive, or one of its partitions, into a disk image file.
class CreateImageDialog : public QDialog {
    Q_OBJECT
  public:
    using DriveLister = std::function<QCoro::Task<QList<ExternalDrive>>()>;

    // With the defaults the dialog lists real drives and uses the native backend and the
    // application's clock. Construction already starts the first drive listing.
    explicit CreateImageDialog(QWidget* parent = nullptr, DriveLister lister = {},
                               std::shared_ptr<ImageCreationBackend> backend = {},
                               std::shared_ptr<async::Clock> clock = {},
                               HostPlatform platform = hostPlatform());
    ~CreateImageDialog() override;
    // Returns without waiting for the user. The dialog deletes itself on close, so keep the result
    // in a QPointer if it is needed later.
    static CreateImageDialog* show(QWidget* context);

    const QList<ImgSource>& sources() const { return _sources; }
    const std::optional<ImgSource>& selectedSource() const { return _selected; }
    const std::optional<QString>& destination() const { return _destination; }
    const std::optional<QString>& error() const { return _error; }
    bool isRunning() const { return _running; }
    bool hasSucceeded() const { return _succeeded; }
    double progress() const { return _progress; }
    ImageCreationSession& session() const { return *_session; }

    QComboBox* sourceBox() const { return _sourceBox; }
    QPushButton* chooseButton() const { return _choose; }
    QPushButton* createButton() const { return _create; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* closeButton() const { return _close; }
    QPushButton* progressCancelButton() const { return _progressCancel; }
    QPushButton* doneButton() const { return _done; }
    QPushButton* refreshDrivesButton() const { return _refreshDrives; }
    QLabel* checkedAtLabel() const { return _checkedAt; }
    QPushButton* errorActionButton() const { return _errorAction; }
    ProgressRing* ring() const { return _ring; }
    QLabel* progressLine() const { return _progressLine; }
    QLabel* bytesLine() const { return _bytesLine; }
    QLabel* errorLabel() const { return _errorText; }
    QLabel* estimateLabel() const { return _estimate; }
    QWidget* currentBody() const;
    // Null when no folder picker is open, as overwriteQuestion() is when no question is open.
    QFileDialog* folderDialog() const;
    QMessageBox* overwriteQuestion() const;
    ImageErrorBox errorBoxShown() const { return _errorBox; }

    // The trailing underscore sets the method apart from the button field _refreshDrives, since a
    // class can't use one name for both.
    void _refreshDrives_();
    void _selectDestination();
    void _useDestination(const QString& path);
    void _startImageCreation();
    void _cancelImageCreation();
    void selectSource(int index);

  public slots:
    void reject() override;
    void done(int result) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // These coroutines are static and take a QPointer by value, so the pointer lives in the
    // coroutine frame and turns null if the dialog is deleted during a wait.
    static QCoro::Task<void> runRefresh(QPointer<CreateImageDialog> self);
    static QCoro::Task<void> runUseDestination(QPointer<CreateImageDialog> self, QString path);
    static QCoro::Task<void> runStart(QPointer<CreateImageDialog> self);
    // An empty result means the path is accepted; otherwise it holds the message to show.
    QCoro::Task<std::optional<QString>> destinationRefusal(QString path);
    void askOverwrite(const QString& path, std::function<void()> onYes);
    void imageChanged();
    void render();
    void renderErrorBox();
    QWidget* buildForm();
    void buildSourceSection(QWidget* content, QVBoxLayout* fields);
    QWidget* buildNoDrivesBox(QWidget* content);
    QWidget* buildDriveInfo(QWidget* content);
    void buildDestinationSection(QWidget* content, QVBoxLayout* fields);
    QWidget* buildEstimateBox(QWidget* content);
    QWidget* buildErrorRow(QWidget* content);
    QWidget* buildAccessBox(QWidget* content);
    QHBoxLayout* buildFormActions(QWidget* page);
    QWidget* buildProgress();
    QWidget* buildSuccess();

    DriveLister _lister;
    std::shared_ptr<ImageCreationBackend> _backend;
    std::shared_ptr<async::Clock> _clock;
    HostPlatform _platform;
    std::shared_ptr<ImageCreationSession> _session;
    // Identifies the session listener, which captures the dialog and so has to be removed before
    // the dialog goes away.
    int _listenerToken = 0;
    QList<ExternalDrive> _drives;
    // Matches the rows of the source box one to one, so a row number is also an index here.
    QList<ImgSource> _sources;
    // A copy of the chosen source, not an index, so it survives a rebuilt list and can be looked
    // up in it by value.
    std::optional<ImgSource> _selected;
    // The full path of the image file, set only after the destination check accepted it.
    std::optional<QString> _destination;
    // Mirrors of the session's state, refreshed by imageChanged() and not set anywhere else.
    bool _running = false;
    bool _succeeded = false;
    // Set once by done() and never reset. It covers the time between closing and deletion, when a
    // QPointer to the dialog is still valid.
    bool _closed = false;
    // True while the destination is checked before a copy; closing the dialog and starting again
    // are both refused then.
    bool _starting = false;
    double _progress = 0;
    qint64 _bytesWritten = 0;
    // Size of the source being copied, taken at the start; 0 before the first copy.
    qint64 _totalBytes = 0;
    QString _progressText;
    std::optional<QString> _error;
    // The error last rendered. Comparing it with _error lets render() scroll to a message once
    // instead of on each update.
    std::optional<QString> _shownError;
    std::optional<std::chrono::milliseconds> _startTime;
    ImageErrorBox _errorBox = ImageErrorBox::plain;

    // The widgets below are owned by their Qt parents and have no initial value; the constructor
    // and the build methods set them before the first render().
    QPushButton* _close;
    QStackedWidget* _stack;
    QWidget* _form;
    class QScrollArea* _formScroll;
    QWidget* _progressView;
    QWidget* _successView;
    QWidget* _noDrives;
    QPushButton* _refreshDrives;
    QLabel* _checkedAt;
    QComboBox* _sourceBox;
    QLabel* _wholeDriveNote;
    QWidget* _driveInfo;
    QLabel* _driveSize;
    QWidget* _teslaTag;
    QLabel* _locationName;
    QLabel* _locationFolder;
    QLabel* _fileIcon;
    QPushButton* _choose;
    QWidget* _estimateBox;
    QLabel* _estimate;
    QWidget* _errorRow;
    QLabel* _errorText;
    QWidget* _accessBox;
    QLabel* _accessTitle;
    QLabel* _accessBody;
    QLabel* _accessHint;
    QPushButton* _errorAction;
    QPushButton* _cancel;
    QPushButton* _create;
    ProgressRing* _ring;
    QLabel* _progressLine;
    QLabel* _bytesLine;
    QLabel* _progressError;
    QPushButton* _progressCancel;
    QLabel* _infoFile;
    QLabel* _infoFolder;
    QLabel* _infoSize;
    QPushButton* _done;
    // Both dialogs delete themselves on close, and QPointer then turns null, which serves as the
    // test for whether one is open.
    QPointer<QFileDialog> _folderDialog;
    QPointer<QMessageBox> _question;
};

// What the image dialog and its entry gate say when the copy needs administrator rights.
QString createImageAdminMessage(HostPlatform platform);

// The one way into the image dialog: it asks the core first whether the process may read drives raw.
class ImageEntryGate {
  public:
    using ElevationQuery = std::function<QCoro::Task<core_bridge::ProcessElevation>()>;
    static ImageEntryGate& instance();

    // Starts open() and returns at once, for callers that can't await.
    void openFrom(QWidget* context);
    // Finishes when a dialog has been opened, not when it is closed; isBusy() stays true until
    // then.
    QCoro::Task<void> open(QPointer<QWidget> context);
    bool isBusy() const { return _busy; }
    // Tests answer the elevation query themselves.
    void setElevationQuery(ElevationQuery query) { _query = std::move(query); }

  private:
    bool _busy = false;
    // When empty, open() asks the native bridge.
    ElevationQuery _query;
};
