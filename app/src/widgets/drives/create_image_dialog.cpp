/*
 * Runs the dialog that copies a drive or partition into an image file, and the gate that decides
 * whether the dialog may open. User actions and session notifications change plain state fields,
 * and render() then brings the widgets in line with them. The work that waits (listing drives,
 * checking a destination, starting a copy) lives in static coroutines that hold the dialog through
 * a QPointer and check it, together with _closed, after each wait. A copy starts only after the
 * destination is checked again and, if the file exists, the user agrees to overwrite it. The gate
 * stays busy from the elevation query until its dialog is gone.
 */
#include "widgets/drives/create_image_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDate>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/clock_provider.h"
#include "services/drives/elevation.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/common/busy_button.h"
#include "widgets/common/dialog_chrome.h"
#include "widgets/common/divider.h"
#include "widgets/common/ui.h"
#include "widgets/drives/dialog_parts.h"
#include "widgets/drives/drive_access_dialogs.h"
#include "widgets/drives/source_notices.h"

namespace {

using dialog_parts::namedButton;
using dialog_parts::wrappedLabel;

}  // namespace

// The body text is common to all platforms; on Linux a hint follows it after a blank line.
QString createImageAdminMessage(HostPlatform platform) {
    const AppLocalizations& m = AppLocalizations::of();
    if (platform == HostPlatform::linuxOs)
        return m.createImageAdminBody() + QStringLiteral("\n\n") + m.createImageAdminHintLinux();
    return m.createImageAdminBody();
}

// Empty arguments are replaced by the native services below, so show() can pass just a parent
// while other callers supply their own lister, backend or clock.
CreateImageDialog::CreateImageDialog(QWidget* parent, DriveLister lister,
                                     std::shared_ptr<ImageCreationBackend> backend,
                                     std::shared_ptr<async::Clock> clock, HostPlatform platform)
    : QDialog(parent),
      _lister(std::move(lister)),
      _backend(std::move(backend)),
      _clock(std::move(clock)),
      _platform(platform) {
    setObjectName(QStringLiteral("createImageDialog"));
    dialog_chrome::adopt(this);
    // Qt deletes the dialog once it closes, so callers must not keep a plain pointer to it beyond
    // that.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(550, 450);
    if (!_lister) _lister = [] { return NativeBridge::instance().getExternalDrives(); };
    if (!_backend) _backend = std::make_shared<NativeImageCreationBackend>();
    if (!_clock) _clock = state::ProviderScope::root().read(clockProvider);
    _session = ImageCreationSession::create(_backend, _clock);
    // The listener captures a bare this, so it has to be removed before the dialog dies; done()
    // and the destructor both do that with this token.
    _listenerToken = _session->addListener([this] { imageChanged(); });
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    setWindowTitle(m.createImageTitle());
    setAccessibleName(m.createImageTitle());

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(24, 18, 16, 14);
    header->setSpacing(12);
    header->addWidget(ui::iconLabel(IconKind::usb, theme.accent(), 28, this), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    titles->addWidget(ui::label(m.createImageTitle(), ui::TextStyle::title, QString(), this));
    titles->addWidget(
        wrappedLabel(m.createImageSubtitle(), ui::TextStyle::small, QStringLiteral("secondary"), this));
    header->addLayout(titles, 1);
    _close =
        dialog_parts::iconButton(IconKind::close, m.commonClose(), QStringLiteral("createImageClose"), this);
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(_close, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addWidget(new Divider(Qt::Horizontal, this));

    _stack = new QStackedWidget(this);
    _form = buildForm();
    _progressView = buildProgress();
    _successView = buildSuccess();
    _stack->addWidget(_form);
    _stack->addWidget(_progressView);
    _stack->addWidget(_successView);
    column->addWidget(_stack, 1);
    // render() touches widgets of the header and of all three pages, so it must not run before
    // everything above has been built. The refresh comes last because it calls render() itself and
    // uses the refresh button.
    render();
    _refreshDrives_();
}

// Covers a dialog destroyed without passing through done(), for example along with its parent.
// After a normal close both calls run a second time, so the session has to accept a repeated
// removal and disposal.
CreateImageDialog::~CreateImageDialog() {
    _session->removeListener(_listenerToken);
    _session->dispose();
}

// Opens window-modally over the window that holds the context and returns at once. Without a
// context the dialog has no parent.
CreateImageDialog* CreateImageDialog::show(QWidget* context) {
    auto* dialog = new CreateImageDialog(context ? context->window() : nullptr);
    dialog->open();
    return dialog;
}

// The fields sit in a scroll area while the action buttons are added to the outer layout below it,
// so Cancel and Create stay in view however far the form is scrolled.
QWidget* CreateImageDialog::buildForm() {
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("createImageForm"));
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const auto [scroll, fields] = dialog_parts::verticalScroll(page, QMargins(24, 16, 24, 12), 8);
    _formScroll = scroll;
    QWidget* content = scroll->widget();
    fields->addWidget(new WindowsSourceNotice(content));
    buildSourceSection(content, fields);
    buildDestinationSection(content, fields);
    fields->addWidget(buildEstimateBox(content));
    fields->addWidget(buildErrorRow(content));
    fields->addWidget(buildAccessBox(content));
    fields->addStretch(1);
    outer->addWidget(scroll, 1);
    outer->addLayout(buildFormActions(page));
    return page;
}

QHBoxLayout* CreateImageDialog::buildFormActions(QWidget* page) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* actions = new QHBoxLayout();
    actions->setContentsMargins(24, 10, 24, 16);
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel =
        namedButton(m.commonCancel(), QStringLiteral("outlined"), QStringLiteral("createImageCancel"), page);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(_cancel);
    _create = namedButton(m.createImageCreateImage(), QStringLiteral("filled"),
                          QStringLiteral("createImageStart"), page);
    // Return in the form triggers this button, which is why _startImageCreation() checks its
    // conditions again.
    _create->setDefault(true);
    connect(_create, &QPushButton::clicked, this, [this] { _startImageCreation(); });
    actions->addWidget(_create);
    return actions;
}

QWidget* CreateImageDialog::currentBody() const { return _stack->currentWidget(); }
QFileDialog* CreateImageDialog::folderDialog() const { return _folderDialog; }
QMessageBox* CreateImageDialog::overwriteQuestion() const { return _question; }

void CreateImageDialog::_refreshDrives_() {
    async::fireAndForget(runRefresh(QPointer<CreateImageDialog>(this)),
                         QStringLiteral("List drives for an image"));
}

// Lists the drives and rebuilds the choices from them. The first stretch runs before any wait, so
// self is known to be alive there; after the wait it must be tested before use.
QCoro::Task<void> CreateImageDialog::runRefresh(QPointer<CreateImageDialog> self) {
    // Clearing the error and rendering also clears _shownError, so the same failure happening
    // again counts as new and is scrolled into view.
    self->_error.reset();
    self->render();
    busy_button::setBusy(self->_refreshDrives, true);
    // The copy lives in the coroutine's frame. If the dialog is deleted during the wait, the
    // function object and whatever it captured still exist for the running call.
    DriveLister lister = self->_lister;
    try {
        QList<ExternalDrive> drives = co_await lister();
        if (!self || self->_closed) co_return;
        self->_drives = drives;
        self->_sources = buildImageSources(drives);
        // A selected drive that has been unplugged is no longer in the new list, so the selection
        // is dropped instead of pointing at a source that is gone.
        if (self->_selected && !self->_sources.contains(*self->_selected)) self->_selected.reset();
    } catch (...) {
        // On failure the earlier drives, sources and selection are left as they were; just the
        // error message is added.
        const QString text = async::describeException(std::current_exception());
        if (!self || self->_closed) co_return;
        self->_error = AppLocalizations::of().createImageEnumerateError(text);
    }
    // Reached after success and failure alike, so the button is freed and the time of the check is
    // updated in both cases.
    busy_button::setBusy(self->_refreshDrives, false);
    self->_checkedAt->setText(
        AppLocalizations::of().drivesCheckedAt(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    self->render();
}

// The index is a row of the source box, which render() fills in the order of _sources. An index
// out of range, such as the -1 of an empty box, is ignored and the old selection stays.
void CreateImageDialog::selectSource(int index) {
    if (index < 0 || index >= _sources.size()) return;
    const ImgSource& source = _sources[index];
    // The same test greys out these rows in render(); repeating it here keeps the rule for callers
    // that do not go through the box.
    if (source.partition &&
        partitionRequiresWholeDrive(*source.partition, _platform == HostPlatform::windows))
        return;
    _selected = source;
    render();
}

void CreateImageDialog::_selectDestination() {
    // One folder picker at a time: the QPointer is null again after the picker has deleted itself.
    if (_folderDialog) return;
    const QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    auto* picker = new QFileDialog(this, AppLocalizations::of().createImageChooseFolder(), start);
    picker->setObjectName(QStringLiteral("imageFolderDialog"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
    // The file name is fixed when the picker opens, from the source selected then and the current
    // date. The user chooses just the folder, and the two are joined afterwards.
    const QString fileName = imageFileName(_selected, _clock->now().date());
    connect(picker, &QFileDialog::fileSelected, this, [this, fileName](const QString& folder) {
        if (!folder.isEmpty() && !_closed) _useDestination(joinDestination(folder, fileName));
    });
    _folderDialog = picker;
    picker->open();
}

void CreateImageDialog::_useDestination(const QString& path) {
    async::fireAndForget(runUseDestination(QPointer<CreateImageDialog>(this), path),
                         QStringLiteral("Check image destination"));
}

// Gives the reason a destination can't be used, or nothing if it is acceptable. With no source
// selected there is nothing to compare the path with, so it passes for now; runStart() asks again
// once a source is certain.
QCoro::Task<std::optional<QString>> CreateImageDialog::destinationRefusal(QString path) {
    if (!_selected) co_return std::nullopt;
    // The check holds its own share of the backend and captures no this, so it stays usable if the
    // dialog is deleted while the answer is pending.
    std::shared_ptr<ImageCreationBackend> backend = _backend;
    DestinationOnSourceCheck check = [backend](QString source, QString destination) {
        return backend->destinationOnSource(source, destination);
    };
    co_return co_await imageDestinationRefusal(path, check, AppLocalizations::of(),
                                               imageSourceRawPath(*_selected, _platform));
}

// Accepts or refuses a chosen path. A refusal shows its reason and keeps the previous destination:
// with /a/x.img set and /b/x.img refused, /a/x.img remains. An accepted path also clears the old
// error, because refusal is then empty.
QCoro::Task<void> CreateImageDialog::runUseDestination(QPointer<CreateImageDialog> self, QString path) {
    const std::optional<QString> refusal = co_await self->destinationRefusal(path);
    if (!self || self->_closed) co_return;
    self->_error = refusal;
    if (!refusal) self->_destination = path;
    self->render();
}

void CreateImageDialog::_startImageCreation() {
    // The button is not disabled while the destination is being checked, so _starting is what
    // stops a second click from launching a second start. The two optionals must hold values
    // because runStart() dereferences them without a test.
    if (_running || _starting || !_selected || !_destination) return;
    async::fireAndForget(runStart(QPointer<CreateImageDialog>(this)), QStringLiteral("Create disk image"));
}

// Asks without blocking and returns at once; onYes runs later, from the button signal. Cancel is
// both the default and the escape button, so neither Return on the default nor Escape overwrites a
// file.
void CreateImageDialog::askOverwrite(const QString& path, std::function<void()> onYes) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* question = new QMessageBox(QMessageBox::Question, m.createImageFileExists(),
                                     m.createImageOverwritePrompt(QFileInfo(path).fileName()),
                                     QMessageBox::NoButton, this);
    question->setObjectName(QStringLiteral("overwriteQuestion"));
    question->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* no = question->addButton(m.commonCancel(), QMessageBox::RejectRole);
    no->setObjectName(QStringLiteral("overwriteCancel"));
    no->setAccessibleName(m.commonCancel());
    QPushButton* yes = question->addButton(m.commonOverwrite(), QMessageBox::AcceptRole);
    yes->setObjectName(QStringLiteral("overwriteConfirm"));
    yes->setAccessibleName(m.commonOverwrite());
    yes->setProperty("variant", QStringLiteral("filled"));
    question->setDefaultButton(no);
    question->setEscapeButton(no);
    _question = question;
    connect(question, &QMessageBox::buttonClicked, this,
            [this, yes, onYes = std::move(onYes)](QAbstractButton* b) {
                // Closing the question any other way counts as no; a closed dialog never starts a copy.
                if (b == yes && !_closed) onYes();
            });
    question->open();
}

// Checks the destination again, then starts the copy directly or after the overwrite question. The
// second check matters because the source may have changed since the folder was chosen: a folder
// picked before any source passed unexamined, and may turn out to lie on the drive selected later.
QCoro::Task<void> CreateImageDialog::runStart(QPointer<CreateImageDialog> self) {
    self->_starting = true;
    // Source and destination are copied before the wait, so the copy uses the pair that was
    // checked even if the fields change meanwhile.
    const ImgSource source = *self->_selected;
    const QString destination = *self->_destination;
    const std::optional<QString> refusal = co_await self->destinationRefusal(destination);
    if (!self || self->_closed) co_return;
    // Cleared before the question appears, so from here on the dialog can be closed again; begin
    // therefore tests the state once more when it finally runs.
    self->_starting = false;
    if (refusal) {
        self->_error = refusal;
        self->render();
        co_return;
    }
    auto begin = [self, source, destination] {
        if (!self || self->_closed || self->_running) return;
        // Size and start time are set before start(), since the session's notifications lead to
        // imageChanged(), which computes progress and elapsed time from both.
        self->_totalBytes = source.sizeBytes();
        self->_startTime = self->_clock->monotonic();
        async::fireAndForget(self->_session->start(source.deviceId(), destination),
                             QStringLiteral("Create disk image"));
    };
    if (QFileInfo::exists(destination))
        self->askOverwrite(destination, begin);
    else
        begin();
}

// Just asks the session to stop. The page changes later, when the session reports that it is no
// longer running.
void CreateImageDialog::_cancelImageCreation() {
    async::fireAndForget(_session->cancel(), QStringLiteral("Cancel disk image"));
}

// Called by the session on a change. It copies the session's state into the dialog's fields and
// renders; the error is replaced too, so a message from an earlier check disappears when the
// session has none.
void CreateImageDialog::imageChanged() {
    if (_closed) return;
    _running = _session->isRunning();
    _succeeded = _session->succeeded();
    _bytesWritten = _session->bytesWritten();
    // No start time means no copy has begun, so elapsed stays 0 instead of being measured from an
    // unset value.
    const qint64 elapsed = _startTime ? static_cast<qint64>((_clock->monotonic() - *_startTime).count()) : 0;
    const ImageProgressView view = imageProgressView(AppLocalizations::of(), *_session, _totalBytes, elapsed);
    _progress = view.progress;
    _error = view.error;
    _progressText = view.line;
    render();
}

// Brings the widgets in line with the fields and can be called at any time after construction. It
// starts no work and changes no selection; the exceptions to pure display are _shownError, the
// deferred scroll and the focus at the end.
void CreateImageDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    QWidget* previous = _stack->currentWidget();
    // Running wins over succeeded. A copy that fails or is cancelled leaves both false, which
    // brings back the form with its source and destination still filled in.
    _stack->setCurrentWidget(_running ? _progressView : _succeeded ? _successView : _form);
    _close->setVisible(!_running);

    const bool hasDrives = !_sources.isEmpty();
    _noDrives->setVisible(!hasDrives);
    _sourceBox->setVisible(hasDrives);
    {
        // Clearing and refilling the box moves its current index. Without the blocker those moves
        // would be signalled as if the user had picked another row.
        const QSignalBlocker quiet(_sourceBox);
        _sourceBox->clear();
        // Items can be disabled through the standard item model, which QComboBox uses by default;
        // with another model the cast gives null and the rows stay enabled.
        auto* model = qobject_cast<QStandardItemModel*>(_sourceBox->model());
        bool anyWholeDriveOnly = false;
        for (int i = 0; i < _sources.size(); ++i) {
            const ImgSource& source = _sources[i];
            // A source without a partition stands for the whole drive. Partition rows are indented
            // with four spaces so that they read as children of a drive row.
            if (!source.partition) {
                if (source.drive.isTeslaDrive)
                    _sourceBox->addItem(icons::icon(IconKind::car, theme.successColor(), 18),
                                        source.drive.displayName());
                else
                    _sourceBox->addItem(icons::icon(IconKind::usb, theme.scheme().onSurfaceVariant, 18),
                                        source.drive.displayName());
                continue;
            }
            const QString text = QStringLiteral("    ") + imagePartitionLabel(*source.partition) +
                                 QStringLiteral("  •  ") + localizedNumbers(source.formattedSize());
            _sourceBox->addItem(source.partition->isRecommended
                                    ? icons::icon(IconKind::star, theme.successColor(), 18)
                                    : icons::icon(IconKind::sdCard, theme.scheme().onSurfaceVariant, 18),
                                text);
            if (partitionRequiresWholeDrive(*source.partition, _platform == HostPlatform::windows)) {
                anyWholeDriveOnly = true;
                if (model) model->item(i)->setEnabled(false);
            }
        }
        // The rows were rebuilt, so the index is looked up again from the selected value; -1
        // leaves the box with no choice.
        _sourceBox->setCurrentIndex(_selected ? static_cast<int>(_sources.indexOf(*_selected)) : -1);
        _wholeDriveNote->setVisible(hasDrives && anyWholeDriveOnly);
    }
    _driveInfo->setVisible(_selected.has_value());
    _estimateBox->setVisible(_selected.has_value());
    if (_selected) {
        _driveSize->setText(localizedNumbers(_selected->drive.formattedSize()));
        _teslaTag->setVisible(_selected->drive.isTeslaDrive);
        _estimate->setText(m.createImageEstimate(localizedNumbers(_selected->formattedSize()),
                                                 estimatedImageTime(m, _selected->sizeBytes())));
        _estimate->setAccessibleName(_estimate->text());
    }
    _fileIcon->setVisible(_destination.has_value());
    _locationFolder->setVisible(_destination.has_value());
    if (_destination) {
        // On Windows this turns backslashes into the forward slashes Qt paths use, so that
        // fileName() finds the last part.
        const QFileInfo info(QDir::fromNativeSeparators(*_destination));
        // The floor of 120 pixels keeps the name readable while the label is still narrow: a width
        // of 40 elides to 120, a width of 300 to 300.
        ui::setElidedText(_locationName, info.fileName(), std::max(120, _locationName->width()),
                          Qt::ElideMiddle);
        ui::setElidedText(_locationFolder, destinationFolder(*_destination),
                          std::max(120, _locationFolder->width()), Qt::ElideMiddle);
    } else {
        _locationName->setText(m.createImageNoLocation());
        _locationName->setToolTip(QString());
    }
    _create->setEnabled(_selected.has_value() && _destination.has_value() && !_running);
    renderErrorBox();
    if (_error != _shownError) {
        _shownError = _error;
        // A new error lies below the form's fold at this size; bring it into view.
        if (_error && !_running) {
            // isVisibleTo() asks whether the box would show if the form did, so the answer does
            // not depend on the form being the current page or the dialog being open.
            QWidget* box = _accessBox->isVisibleTo(_form) ? _accessBox : _errorRow;
            // Waits for the next turn of the event loop, so that the layout can take in a box that
            // has just been shown before the scroll position is worked out.
            QTimer::singleShot(0, this, [this, box] { _formScroll->ensureWidgetVisible(box, 0, 8); });
        }
    }

    _ring->setProgress(_progress, formatImageBytes(_bytesWritten));
    _progressLine->setText(_progressText);
    // Until a copy has been started the total is 0, and a line ending in a zero total would tell
    // nothing.
    _bytesLine->setVisible(_totalBytes > 0);
    _bytesLine->setText(formatImageBytes(_bytesWritten) + QStringLiteral(" of ") +
                        formatImageBytes(_totalBytes));
    _progressError->setVisible(_running && _error.has_value());
    if (_error) _progressError->setText(*_error);
    // Once a cancel has been requested the button is disabled, so the request is not repeated
    // while the session winds down.
    _progressCancel->setEnabled(!_session->isCancelling());

    if (_destination) {
        const QFileInfo info(QDir::fromNativeSeparators(*_destination));
        _infoFile->setText(info.fileName());
        _infoFolder->setText(destinationFolder(*_destination));
    }
    _infoSize->setText(formatImageBytes(_totalBytes));

    QWidget* current = _stack->currentWidget();
    // Focus moves just when the page changes. Progress updates render often, and moving it each
    // time would take it away from the control the user is on.
    if (current != previous && isVisible()) {
        if (current == _successView)
            _done->setFocus();
        else if (current == _progressView)
            _progressCancel->setFocus();
        else
            _create->isEnabled() ? _create->setFocus() : _choose->setFocus();
    }
}

// Handles Escape and the Cancel and close buttons. _starting is included because the destination
// check is still pending then and a copy may follow from it.
void CreateImageDialog::reject() {
    // A running copy keeps its dialog: Escape and the window's close are refused until it ends.
    if (_running || _starting) return;
    QDialog::reject();
}

void CreateImageDialog::closeEvent(QCloseEvent* event) {
    if (_running || _starting) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Accepting and rejecting both end here. _closed is set first, so that closing the picker and the
// question below, or a coroutine resuming later, can no longer start or change anything.
void CreateImageDialog::done(int result) {
    _closed = true;
    if (_folderDialog) _folderDialog->close();
    if (_question) _question->close();
    _session->removeListener(_listenerToken);
    _session->dispose();
    QDialog::done(result);
}

ImageEntryGate& ImageEntryGate::instance() {
    static ImageEntryGate gate;
    return gate;
}

void ImageEntryGate::openFrom(QWidget* context) {
    async::fireAndForget(open(QPointer<QWidget>(context)), QStringLiteral("Open the disk-image dialog"));
}

// Asks for the elevation, then opens one of three dialogs: the image dialog if elevated, the
// administrator notice for another answer, and a warning if the query failed. Setting _busy before
// the wait makes a second call during the query return at once.
QCoro::Task<void> ImageEntryGate::open(QPointer<QWidget> context) {
    if (_busy) co_return;
    _busy = true;
    std::optional<core_bridge::ProcessElevation> elevation;
    try {
        ElevationQuery query = _query;
        if (!query) query = [] { return NativeBridge::instance().processElevation(); };
        elevation = co_await query();
    } catch (...) {
        // A failed query is logged and leaves elevation empty, which selects the warning box
        // further down.
        qDebug().noquote() << QStringLiteral("Elevation check failed: ") +
                                  async::describeException(std::current_exception());
    }
    // The widget may have been destroyed during the query. _busy has to be cleared on this path,
    // or the gate would refuse all later calls.
    if (!context) {
        _busy = false;
        co_return;
    }
    const AppLocalizations& m = AppLocalizations::of();
    QDialog* dialog = nullptr;
    if (elevation == core_bridge::ProcessElevation::elevated) {
        dialog = CreateImageDialog::show(context);
    } else if (elevation) {
        dialog = AdministratorRequiredDialog::show(context, m.createImageAdminTitle(),
                                                   createImageAdminMessage(hostPlatform()));
    } else {
        auto* box =
            new QMessageBox(QMessageBox::Warning, m.imageElevationCheckTitle(),
                            m.imageElevationCheckBody() + QStringLiteral("\n\n") +
                                (hostPlatform() == HostPlatform::linuxOs ? m.createImageAdminHintLinux()
                                                                         : m.createImageAdminHint()),
                            QMessageBox::NoButton, context->window());
        box->setObjectName(QStringLiteral("elevationCheckFailed"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        QPushButton* close = box->addButton(m.commonClose(), QMessageBox::AcceptRole);
        close->setAccessibleName(m.commonClose());
        box->open();
        dialog = box;
    }
    if (!dialog) {
        _busy = false;
        co_return;
    }
    // Busy until the dialog closes, so that a double click opens one dialog.
    auto release = [this] { _busy = false; };
    QObject::connect(dialog, &QDialog::finished, dialog, release);
    // A dialog deleted along with its parent window may never emit finished, so destruction
    // releases the gate as well. Running both is harmless, as each just sets the flag to false.
    // The lambda captures the gate, which must outlive the dialog.
    QObject::connect(dialog, &QObject::destroyed, release);
}
