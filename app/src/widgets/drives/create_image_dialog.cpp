#include "widgets/drives/create_image_dialog.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoro/QCoroSignal>
#include <QDate>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTime>
#include <QTimer>
#include <QUrl>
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

QString createImageAdminMessage(HostPlatform platform) {
    const AppLocalizations& m = AppLocalizations::of();
    if (platform == HostPlatform::linuxOs)
        return m.createImageAdminBody() + QStringLiteral("\n\n") + m.createImageAdminHintLinux();
    return m.createImageAdminBody();
}

}  // namespace

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("imageProgressRing"));
    setFixedSize(120, 120);
    setAccessibleName(QStringLiteral("0%"));
}

QString ProgressRing::percentText() const {
    return QString::number(static_cast<int>(_progress * 100)) + QStringLiteral("%");
}

void ProgressRing::setProgress(double progress, const QString& caption) {
    _progress = std::clamp(progress, 0.0, 1.0);
    _caption = caption;
    setAccessibleName(percentText());
    setAccessibleDescription(caption);
    update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme& theme = AppTheme::current();
    const QRectF ring = QRectF(rect()).adjusted(6, 6, -6, -6);
    painter.setPen(QPen(theme.progressTrack(), 8, Qt::SolidLine, Qt::FlatCap));
    painter.drawEllipse(ring);
    painter.setPen(QPen(theme.accent(), 8, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(ring, 90 * 16, -static_cast<int>(_progress * 360 * 16));
    painter.setPen(theme.scheme().onSurface);
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    painter.setFont(big);
    painter.drawText(QRectF(0, 30, width(), 30), Qt::AlignCenter, percentText());
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    painter.setFont(small);
    painter.setPen(theme.scheme().onSurfaceVariant);
    painter.drawText(QRectF(0, 62, width(), 22), Qt::AlignCenter, _caption);
}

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
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(550, 450);
    if (!_lister) _lister = [] { return NativeBridge::instance().getExternalDrives(); };
    if (!_backend) _backend = std::make_shared<NativeImageCreationBackend>();
    if (!_clock) _clock = state::ProviderScope::root().read(clockProvider);
    _session = ImageCreationSession::create(_backend, _clock);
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
    render();
    _refreshDrives_();
}

CreateImageDialog::~CreateImageDialog() {
    _session->removeListener(_listenerToken);
    _session->dispose();
}

CreateImageDialog* CreateImageDialog::show(QWidget* context) {
    auto* dialog = new CreateImageDialog(context ? context->window() : nullptr);
    dialog->open();
    return dialog;
}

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

void CreateImageDialog::buildSourceSection(QWidget* content, QVBoxLayout* fields) {
    const AppLocalizations& m = AppLocalizations::of();
    QLabel* sourceCaption =
        ui::label(m.createImageSourceDrive(), ui::TextStyle::bodyStrong, QString(), content);
    fields->addWidget(sourceCaption);
    fields->addWidget(buildNoDrivesBox(content));

    _sourceBox = new QComboBox(content);
    _sourceBox->setObjectName(QStringLiteral("imageSource"));
    _sourceBox->setAccessibleName(m.createImageSourceDrive());
    _sourceBox->setPlaceholderText(m.sidebarSelectDrive());
    _sourceBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _sourceBox->setMinimumContentsLength(20);
    sourceCaption->setBuddy(_sourceBox);
    connect(_sourceBox, &QComboBox::activated, this, [this](int index) { selectSource(index); });
    fields->addWidget(_sourceBox);
    _wholeDriveNote = wrappedLabel(m.windowsPartitionUnavailable(), ui::TextStyle::small,
                                   QStringLiteral("secondary"), content);
    fields->addWidget(_wholeDriveNote);
    fields->addWidget(buildDriveInfo(content));
    fields->addSpacing(6);
}

QWidget* CreateImageDialog::buildNoDrivesBox(QWidget* content) {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    _noDrives = new QFrame(content);
    _noDrives->setObjectName(QStringLiteral("noDrivesBox"));
    _noDrives->setProperty("tint", QStringLiteral("muted"));
    auto* empty = new QVBoxLayout(_noDrives);
    empty->setContentsMargins(16, 14, 16, 14);
    empty->setSpacing(6);
    empty->addWidget(ui::iconLabel(IconKind::usbOff, theme.scheme().onSurfaceVariant, 32, _noDrives), 0,
                     Qt::AlignHCenter);
    QLabel* none = wrappedLabel(m.createImageNoDrives(), ui::TextStyle::bodyStrong, QString(), _noDrives);
    none->setAlignment(Qt::AlignHCenter);
    empty->addWidget(none);
    QLabel* hint = wrappedLabel(m.createImageNoDrivesHint(), ui::TextStyle::small,
                                QStringLiteral("secondary"), _noDrives);
    hint->setAlignment(Qt::AlignHCenter);
    empty->addWidget(hint);
    _refreshDrives = namedButton(m.sidebarRefreshDrives(), QStringLiteral("outlined"),
                                 QStringLiteral("refreshDrives"), _noDrives);
    _refreshDrives->setIcon(icons::icon(IconKind::refresh, theme.accent(), 18));
    connect(_refreshDrives, &QPushButton::clicked, this, [this] { _refreshDrives_(); });
    empty->addWidget(_refreshDrives, 0, Qt::AlignHCenter);
    // When the list was last read: a refresh that finds no drive again still shows that it ran.
    _checkedAt = ui::label(QString(), ui::TextStyle::caption, QStringLiteral("secondary"), _noDrives);
    _checkedAt->setObjectName(QStringLiteral("drivesCheckedAt"));
    _checkedAt->setAlignment(Qt::AlignHCenter);
    empty->addWidget(_checkedAt);
    return _noDrives;
}

QWidget* CreateImageDialog::buildDriveInfo(QWidget* content) {
    const AppTheme& theme = AppTheme::current();
    _driveInfo = new QWidget(content);
    auto* info = new QHBoxLayout(_driveInfo);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(6);
    info->addWidget(ui::iconLabel(IconKind::storage, theme.scheme().onSurfaceVariant, 16, _driveInfo));
    _driveSize = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _driveInfo);
    _driveSize->setObjectName(QStringLiteral("driveSize"));
    info->addWidget(_driveSize);
    _teslaTag = new QWidget(_driveInfo);
    auto* tag = new QHBoxLayout(_teslaTag);
    tag->setContentsMargins(12, 0, 0, 0);
    tag->setSpacing(4);
    tag->addWidget(ui::iconLabel(IconKind::car, theme.successColor(), 16, _teslaTag));
    tag->addWidget(ui::label(AppLocalizations::of().createImageTeslaDrive(), ui::TextStyle::small,
                             QStringLiteral("success"), _teslaTag));
    info->addWidget(_teslaTag);
    info->addStretch(1);
    return _driveInfo;
}

void CreateImageDialog::buildDestinationSection(QWidget* content, QVBoxLayout* fields) {
    const AppLocalizations& m = AppLocalizations::of();
    QLabel* locationCaption =
        ui::label(m.createImageSaveLocation(), ui::TextStyle::bodyStrong, QString(), content);
    fields->addWidget(locationCaption);
    auto* location = new QFrame(content);
    location->setProperty("tint", QStringLiteral("muted"));
    auto* locationRow = new QHBoxLayout(location);
    locationRow->setContentsMargins(12, 8, 8, 8);
    locationRow->setSpacing(8);
    _fileIcon = ui::iconLabel(IconKind::document, AppTheme::current().accent(), 18, location);
    locationRow->addWidget(_fileIcon);
    auto* names = new QVBoxLayout();
    names->setSpacing(0);
    _locationName = ui::label(m.createImageNoLocation(), ui::TextStyle::body, QString(), location);
    _locationName->setObjectName(QStringLiteral("destinationName"));
    _locationName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(_locationName);
    _locationFolder = ui::label(QString(), ui::TextStyle::caption, QStringLiteral("secondary"), location);
    _locationFolder->setObjectName(QStringLiteral("destinationFolder"));
    _locationFolder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(_locationFolder);
    locationRow->addLayout(names, 1);
    _choose = namedButton(m.commonChoose(), QStringLiteral("outlined"), QStringLiteral("chooseDestination"),
                          location);
    _choose->setAccessibleName(m.commonChoose() + QStringLiteral(" ") + m.createImageSaveLocation());
    connect(_choose, &QPushButton::clicked, this, [this] { _selectDestination(); });
    locationRow->addWidget(_choose);
    locationCaption->setBuddy(_choose);
    fields->addWidget(location);
}

QWidget* CreateImageDialog::buildEstimateBox(QWidget* content) {
    _estimateBox = new QFrame(content);
    _estimateBox->setProperty("tint", QStringLiteral("warning"));
    auto* estimate = new QHBoxLayout(_estimateBox);
    estimate->setContentsMargins(12, 10, 12, 10);
    estimate->setSpacing(10);
    estimate->addWidget(ui::iconLabel(IconKind::clock, AppTheme::current().warningColor(), 20, _estimateBox),
                        0, Qt::AlignTop);
    auto* estimateText = new QVBoxLayout();
    estimateText->setSpacing(2);
    estimateText->addWidget(ui::label(AppLocalizations::of().createImageTakeAWhile(),
                                      ui::TextStyle::bodyStrong, QStringLiteral("warning"), _estimateBox));
    _estimate = wrappedLabel(QString(), ui::TextStyle::small, QString(), _estimateBox);
    _estimate->setObjectName(QStringLiteral("imageEstimate"));
    estimateText->addWidget(_estimate);
    estimate->addLayout(estimateText, 1);
    return _estimateBox;
}

QWidget* CreateImageDialog::buildErrorRow(QWidget* content) {
    _errorRow = new QWidget(content);
    auto* errorLayout = new QHBoxLayout(_errorRow);
    errorLayout->setContentsMargins(0, 4, 0, 0);
    errorLayout->setSpacing(8);
    errorLayout->addWidget(
        ui::iconLabel(IconKind::warning, AppTheme::current().scheme().error, 18, _errorRow), 0, Qt::AlignTop);
    _errorText = wrappedLabel(QString(), ui::TextStyle::small, QStringLiteral("error"), _errorRow);
    _errorText->setObjectName(QStringLiteral("createImageError"));
    _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(_errorText, 1);
    return _errorRow;
}

// The box that says which access the copy lacks, with the button that leads to it.
QWidget* CreateImageDialog::buildAccessBox(QWidget* content) {
    _accessBox = new QFrame(content);
    _accessBox->setObjectName(QStringLiteral("accessBox"));
    const QColor orange = AppTheme::current().warningColor();
    _accessBox->setStyleSheet(
        QStringLiteral("QFrame#accessBox { background-color: rgba(%1, %2, %3, 0.10); border: 1px "
                       "solid rgba(%1, %2, %3, 0.6); border-radius: 8px; }")
            .arg(orange.red())
            .arg(orange.green())
            .arg(orange.blue()));
    auto* access = new QVBoxLayout(_accessBox);
    access->setContentsMargins(12, 10, 12, 10);
    access->setSpacing(6);
    auto* accessHeader = new QHBoxLayout();
    accessHeader->setSpacing(8);
    accessHeader->addWidget(ui::iconLabel(IconKind::lock, orange, 18, _accessBox), 0, Qt::AlignTop);
    _accessTitle = wrappedLabel(QString(), ui::TextStyle::bodyStrong, QString(), _accessBox);
    _accessTitle->setObjectName(QStringLiteral("accessTitle"));
    accessHeader->addWidget(_accessTitle, 1);
    access->addLayout(accessHeader);
    _accessBody = wrappedLabel(QString(), ui::TextStyle::small, QString(), _accessBox);
    _accessBody->setTextInteractionFlags(Qt::TextSelectableByMouse);
    access->addWidget(_accessBody);
    _errorAction =
        namedButton(QString(), QStringLiteral("outlined"), QStringLiteral("accessAction"), _accessBox);
    connect(_errorAction, &QPushButton::clicked, this, [this] {
        const AppLocalizations& messages = AppLocalizations::of();
        switch (_errorBox) {
            case ImageErrorBox::fullDiskAccess:
                QDesktopServices::openUrl(QUrl(QStringLiteral(
                    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles")));
                break;
            case ImageErrorBox::administrator:
                AdministratorRequiredDialog::show(this, messages.createImageAdminTitle(),
                                                  createImageAdminMessage(_platform));
                break;
            case ImageErrorBox::rawSourceAccess:
                openRawAccessHelp(this, _selected ? diskNameOf(_selected->drive.id) : std::nullopt, QString(),
                                  _platform);
                break;
            case ImageErrorBox::plain:
                break;
        }
    });
    access->addWidget(_errorAction);
    _accessHint = wrappedLabel(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _accessBox);
    access->addWidget(_accessHint);
    return _accessBox;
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
    _create->setDefault(true);
    connect(_create, &QPushButton::clicked, this, [this] { _startImageCreation(); });
    actions->addWidget(_create);
    return actions;
}

QWidget* CreateImageDialog::buildProgress() {
    const AppLocalizations& m = AppLocalizations::of();
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("createImageProgress"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);
    column->addStretch(1);
    _ring = new ProgressRing(page);
    column->addWidget(_ring, 0, Qt::AlignHCenter);
    column->addSpacing(8);
    QLabel* creating = ui::label(m.createImageCreating(), ui::TextStyle::titleSmall, QString(), page);
    creating->setAlignment(Qt::AlignHCenter);
    column->addWidget(creating);
    _progressLine = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), page);
    _progressLine->setObjectName(QStringLiteral("imageProgressLine"));
    _progressLine->setAlignment(Qt::AlignHCenter);
    column->addWidget(_progressLine);
    _bytesLine = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), page);
    _bytesLine->setObjectName(QStringLiteral("imageBytesLine"));
    _bytesLine->setAlignment(Qt::AlignHCenter);
    column->addWidget(_bytesLine);
    _progressError = wrappedLabel(QString(), ui::TextStyle::small, QStringLiteral("error"), page);
    _progressError->setObjectName(QStringLiteral("imageProgressError"));
    _progressError->setAlignment(Qt::AlignHCenter);
    column->addWidget(_progressError);
    column->addSpacing(8);
    _progressCancel = namedButton(m.commonCancel(), QStringLiteral("outlined"),
                                  QStringLiteral("imageProgressCancel"), page);
    connect(_progressCancel, &QPushButton::clicked, this, [this] { _cancelImageCreation(); });
    column->addWidget(_progressCancel, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

QWidget* CreateImageDialog::buildSuccess() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("createImageSuccess"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 20, 32, 20);
    column->setSpacing(10);
    column->addStretch(1);
    column->addWidget(ui::iconLabel(IconKind::checkCircle, theme.successColor(), 64, page), 0,
                      Qt::AlignHCenter);
    QLabel* done = ui::label(m.createImageSuccess(), ui::TextStyle::title, QString(), page);
    done->setAlignment(Qt::AlignHCenter);
    column->addWidget(done);
    auto* grid = new QWidget(page);
    grid->setObjectName(QStringLiteral("imageInfo"));
    auto* rows = new QVBoxLayout(grid);
    rows->setContentsMargins(0, 8, 0, 0);
    rows->setSpacing(4);
    auto addRow = [&](const QString& label) {
        auto* row = new QHBoxLayout();
        QLabel* name = ui::label(label, ui::TextStyle::small, QStringLiteral("secondary"), grid);
        name->setMinimumWidth(80);
        row->addWidget(name, 0, Qt::AlignTop);
        QLabel* value = wrappedLabel(QString(), ui::TextStyle::small, QString(), grid);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(value, 1);
        rows->addLayout(row);
        return value;
    };
    _infoFile = addRow(m.createImageInfoFile());
    _infoFile->setObjectName(QStringLiteral("infoFile"));
    _infoFolder = addRow(m.createImageInfoFolder());
    _infoFolder->setObjectName(QStringLiteral("infoFolder"));
    _infoSize = addRow(m.createImageInfoSize());
    _infoSize->setObjectName(QStringLiteral("infoSize"));
    column->addWidget(grid);
    column->addStretch(1);
    _done = namedButton(m.commonDone(), QStringLiteral("filled"), QStringLiteral("createImageDone"), page);
    _done->setDefault(true);
    connect(_done, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(_done, 0, Qt::AlignRight);
    return page;
}

QWidget* CreateImageDialog::currentBody() const { return _stack->currentWidget(); }
QFileDialog* CreateImageDialog::folderDialog() const { return _folderDialog; }
QMessageBox* CreateImageDialog::overwriteQuestion() const { return _question; }

void CreateImageDialog::_refreshDrives_() {
    async::fireAndForget(runRefresh(QPointer<CreateImageDialog>(this)),
                         QStringLiteral("List drives for an image"));
}

QCoro::Task<void> CreateImageDialog::runRefresh(QPointer<CreateImageDialog> self) {
    self->_error.reset();
    self->render();
    busy_button::setBusy(self->_refreshDrives, true);
    DriveLister lister = self->_lister;
    try {
        QList<ExternalDrive> drives = co_await lister();
        if (!self || self->_closed) co_return;
        self->_drives = drives;
        self->_sources = buildImageSources(drives);
        if (self->_selected && !self->_sources.contains(*self->_selected)) self->_selected.reset();
    } catch (...) {
        const QString text = async::describeException(std::current_exception());
        if (!self || self->_closed) co_return;
        self->_error = AppLocalizations::of().createImageEnumerateError(text);
    }
    busy_button::setBusy(self->_refreshDrives, false);
    self->_checkedAt->setText(
        AppLocalizations::of().drivesCheckedAt(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    self->render();
}

void CreateImageDialog::selectSource(int index) {
    if (index < 0 || index >= _sources.size()) return;
    const ImgSource& source = _sources[index];
    if (source.partition &&
        partitionRequiresWholeDrive(*source.partition, _platform == HostPlatform::windows))
        return;
    _selected = source;
    render();
}

void CreateImageDialog::_selectDestination() {
    if (_folderDialog) return;
    const QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    auto* picker = new QFileDialog(this, AppLocalizations::of().createImageChooseFolder(), start);
    picker->setObjectName(QStringLiteral("imageFolderDialog"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly);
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

QCoro::Task<std::optional<QString>> CreateImageDialog::destinationRefusal(QString path) {
    if (!_selected) co_return std::nullopt;
    std::shared_ptr<ImageCreationBackend> backend = _backend;
    DestinationOnSourceCheck check = [backend](QString source, QString destination) {
        return backend->destinationOnSource(source, destination);
    };
    co_return co_await imageDestinationRefusal(path, check, AppLocalizations::of(),
                                               imageSourceRawPath(*_selected, _platform));
}

QCoro::Task<void> CreateImageDialog::runUseDestination(QPointer<CreateImageDialog> self, QString path) {
    const std::optional<QString> refusal = co_await self->destinationRefusal(path);
    if (!self || self->_closed) co_return;
    self->_error = refusal;
    if (!refusal) self->_destination = path;
    self->render();
}

void CreateImageDialog::_startImageCreation() {
    if (_running || _starting || !_selected || !_destination) return;
    async::fireAndForget(runStart(QPointer<CreateImageDialog>(this)), QStringLiteral("Create disk image"));
}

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

QCoro::Task<void> CreateImageDialog::runStart(QPointer<CreateImageDialog> self) {
    self->_starting = true;
    const ImgSource source = *self->_selected;
    const QString destination = *self->_destination;
    const std::optional<QString> refusal = co_await self->destinationRefusal(destination);
    if (!self || self->_closed) co_return;
    self->_starting = false;
    if (refusal) {
        self->_error = refusal;
        self->render();
        co_return;
    }
    auto begin = [self, source, destination] {
        if (!self || self->_closed || self->_running) return;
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

void CreateImageDialog::_cancelImageCreation() {
    async::fireAndForget(_session->cancel(), QStringLiteral("Cancel disk image"));
}

void CreateImageDialog::imageChanged() {
    if (_closed) return;
    _running = _session->isRunning();
    _succeeded = _session->succeeded();
    _bytesWritten = _session->bytesWritten();
    const qint64 elapsed = _startTime ? static_cast<qint64>((_clock->monotonic() - *_startTime).count()) : 0;
    const ImageProgressView view = imageProgressView(AppLocalizations::of(), *_session, _totalBytes, elapsed);
    _progress = view.progress;
    _error = view.error;
    _progressText = view.line;
    render();
}

void CreateImageDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    QWidget* previous = _stack->currentWidget();
    _stack->setCurrentWidget(_running ? _progressView : _succeeded ? _successView : _form);
    _close->setVisible(!_running);

    const bool hasDrives = !_sources.isEmpty();
    _noDrives->setVisible(!hasDrives);
    _sourceBox->setVisible(hasDrives);
    {
        const QSignalBlocker quiet(_sourceBox);
        _sourceBox->clear();
        auto* model = qobject_cast<QStandardItemModel*>(_sourceBox->model());
        bool anyWholeDriveOnly = false;
        for (int i = 0; i < _sources.size(); ++i) {
            const ImgSource& source = _sources[i];
            if (!source.partition) {
                if (source.drive.isTeslaDrive)
                    _sourceBox->addItem(icons::icon(IconKind::car, theme.successColor(), 18),
                                        source.drive.displayName());
                else
                    _sourceBox->addItem(icons::icon(IconKind::usb, theme.scheme().onSurfaceVariant, 18),
                                        source.drive.displayName());
                continue;
            }
            const QString text = QStringLiteral("    ") + imagePartitionLabel(*source.partition, m) +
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
        const QFileInfo info(QDir::fromNativeSeparators(*_destination));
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
            QWidget* box = _accessBox->isVisibleTo(_form) ? _accessBox : _errorRow;
            QTimer::singleShot(0, this, [this, box] { _formScroll->ensureWidgetVisible(box, 0, 8); });
        }
    }

    _ring->setProgress(_progress, formatImageBytes(_bytesWritten));
    _progressLine->setText(_progressText);
    _bytesLine->setVisible(_totalBytes > 0);
    _bytesLine->setText(formatImageBytes(_bytesWritten) + QStringLiteral(" of ") +
                        formatImageBytes(_totalBytes));
    _progressError->setVisible(_running && _error.has_value());
    if (_error) _progressError->setText(*_error);
    _progressCancel->setEnabled(!_session->isCancelling());

    if (_destination) {
        const QFileInfo info(QDir::fromNativeSeparators(*_destination));
        _infoFile->setText(info.fileName());
        _infoFolder->setText(destinationFolder(*_destination));
    }
    _infoSize->setText(formatImageBytes(_totalBytes));

    QWidget* current = _stack->currentWidget();
    if (current != previous && isVisible()) {
        if (current == _successView)
            _done->setFocus();
        else if (current == _progressView)
            _progressCancel->setFocus();
        else
            _create->isEnabled() ? _create->setFocus() : _choose->setFocus();
    }
}

void CreateImageDialog::renderErrorBox() {
    const AppLocalizations& m = AppLocalizations::of();
    _errorBox = _error ? imageErrorBox(*_error) : ImageErrorBox::plain;
    const bool boxed = _error && _errorBox != ImageErrorBox::plain;
    _errorRow->setVisible(_error.has_value() && !boxed && !_running);
    if (_error) {
        _errorText->setText(*_error);
        _errorText->setAccessibleName(*_error);
    }
    _accessBox->setVisible(boxed);
    if (!boxed) return;
    _accessHint->setVisible(false);
    QFont bold = _accessHint->font();
    switch (_errorBox) {
        case ImageErrorBox::fullDiskAccess:
            _accessTitle->setText(m.createImageFullDiskAccessTitle());
            _accessBody->setText(m.createImageFullDiskAccessBody());
            _errorAction->setText(m.createImageOpenPrivacy());
            _accessHint->setText(m.createImageFullDiskAccessHint());
            _accessHint->setVisible(true);
            break;
        case ImageErrorBox::administrator:
            _accessTitle->setText(m.createImageAdminTitle());
            _accessBody->setText(m.createImageAdminBody() + QStringLiteral("\n\n") +
                                 (_platform == HostPlatform::linuxOs ? m.createImageAdminHintLinux()
                                                                     : m.createImageAdminHint()));
            _errorAction->setText(m.adminRequiredRestart());
            break;
        case ImageErrorBox::rawSourceAccess:
            if (_platform == HostPlatform::macOs) {
                _accessTitle->setText(m.grantTitleExplain());
                _accessBody->setText(m.grantBodyExplainP1());
                _errorAction->setText(m.commonGrantAccess());
            } else {
                _accessTitle->setText(defaultAdminTitle(_platform));
                _accessBody->setText(*_error + QStringLiteral("\n\n") + defaultAdminMessage(_platform));
                _errorAction->setText(m.adminRequiredRestart());
            }
            break;
        case ImageErrorBox::plain:
            break;
    }
    _errorAction->setAccessibleName(_errorAction->text());
    _accessBody->setAccessibleName(_accessBody->text());
}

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

QCoro::Task<void> ImageEntryGate::open(QPointer<QWidget> context) {
    if (_busy) co_return;
    _busy = true;
    std::optional<core_bridge::ProcessElevation> elevation;
    try {
        ElevationQuery query = _query;
        if (!query) query = [] { return NativeBridge::instance().processElevation(); };
        elevation = co_await query();
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Elevation check failed: ") +
                                  async::describeException(std::current_exception());
    }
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
    QObject::connect(dialog, &QObject::destroyed, release);
}
