#include "widgets/drives/usb_scan_dialogs.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTime>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "services/drives/elevation.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/common/busy_button.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/dialog_chrome.h"
#include "widgets/common/divider.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/ui.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/dialog_parts.h"
#include "widgets/drives/drive_access_dialogs.h"
#include "widgets/drives/source_notices.h"
#include "widgets/projects/recovery_goal_chooser.h"
#include "workflows/scan_starter.h"

namespace {

const QString kRecommendedTooltip =
    QStringLiteral("Recommended — this is the partition Tesla records Sentry clips to");

using dialog_parts::wrappedLabel;

using dialog_parts::RadioRow;
using dialog_parts::selectedTint;

// Runs without the dialog, which is gone by now; a visit begun elsewhere meanwhile wins.
QCoro::Task<void> createAndScan(std::shared_ptr<ProjectsNotifier> projects,
                                std::shared_ptr<AppStateNotifier> appState, QPointer<SnackBarHost> snacks,
                                const AppLocalizations* messages, qint64 generation, QString intent,
                                RawProjectSource source) {
    std::exception_ptr failure;
    try {
        const Project project = co_await projects->createScopedProject(
            intent, QStringLiteral("USB Scan - ") + source.name, source.path, ProjectSource::rawDevice,
            source.selectionAuthority);
        if (appState->sessionGeneration() != generation) co_return;
        appState->openProject(project);
        startProjectScan(project, *messages);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (appState->sessionGeneration() != generation || !snacks) co_return;
    snacks->showMessage(
        messages->sidebarFailedToStartScan(exportErrorText(*messages, async::describeException(failure))),
        SnackBarHost::kDefaultDuration, SnackBarHost::Tone::error);
}

}  // namespace

USBScanWarningDialog::USBScanWarningDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("usbScanWarningDialog"));
    dialog_chrome::adopt(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(500);
    const AppLocalizations& m = AppLocalizations::of();
    const QString heading = QStringLiteral("Direct USB Scanning Not Recommended");
    setWindowTitle(heading);
    setAccessibleName(heading);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(14);
    column->addWidget(ui::iconLabel(IconKind::warning, AppTheme::current().warningColor(), 40, this), 0,
                      Qt::AlignHCenter);
    QLabel* title = wrappedLabel(heading, ui::TextStyle::title, QString(), this);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    buildDrawbackRows(column);
    column->addWidget(buildRecommendedBox());

    _importFirst = ui::button(m.sidebarImportFirst(), QStringLiteral("filled"), this);
    _importFirst->setObjectName(QStringLiteral("importFirst"));
    _importFirst->setAccessibleName(m.sidebarImportFirst());
    _importFirst->setIcon(icons::icon(IconKind::usb, Qt::white, 18));
    _importFirst->setDefault(true);
    connect(_importFirst, &QPushButton::clicked, this, [this] {
        QWidget* context = parentWidget();
        accept();
        ImageEntryGate::instance().openFrom(context);
    });
    column->addWidget(_importFirst);
    column->addLayout(buildActions());
}

void USBScanWarningDialog::buildDrawbackRows(QVBoxLayout* column) {
    struct Point {
        IconKind icon;
        QString title;
        QString body;
    };
    const QList<Point> points{
        {IconKind::speed, QStringLiteral("Slower scan"),
         QStringLiteral(
             "USB bandwidth caps scan speed. A local image scans faster, especially on re-scans.")},
        {IconKind::eject, QStringLiteral("Drive must stay connected"),
         QStringLiteral(
             "Unplugging mid-scan stops it. Clips already found are saved, but you'll need to restart.")},
        {IconKind::refresh, QStringLiteral("One-shot scan"),
         QStringLiteral(
             "Direct scans can't be paused. An image can be re-scanned any time without the drive.")},
    };
    for (const Point& point : points) {
        auto* row = new QHBoxLayout();
        row->setSpacing(12);
        row->addWidget(ui::iconLabel(point.icon, AppTheme::current().warningColor(), 22, this), 0,
                       Qt::AlignTop);
        auto* text = new QVBoxLayout();
        text->setSpacing(2);
        text->addWidget(wrappedLabel(point.title, ui::TextStyle::bodyStrong, QString(), this));
        text->addWidget(wrappedLabel(point.body, ui::TextStyle::small, QStringLiteral("secondary"), this));
        row->addLayout(text, 1);
        column->addLayout(row);
    }
}

QWidget* USBScanWarningDialog::buildRecommendedBox() {
    auto* recommended = new QFrame(this);
    recommended->setObjectName(QStringLiteral("recommendedBox"));
    const QColor green = AppTheme::current().successColor();
    recommended->setStyleSheet(
        QStringLiteral(
            "QFrame#recommendedBox { background-color: rgba(%1, %2, %3, 0.12); border-radius: 8px; }")
            .arg(green.red())
            .arg(green.green())
            .arg(green.blue()));
    auto* box = new QHBoxLayout(recommended);
    box->setContentsMargins(12, 10, 12, 10);
    box->setSpacing(10);
    box->addWidget(ui::iconLabel(IconKind::lightbulb, green, 20, recommended), 0, Qt::AlignTop);
    QLabel* advice = wrappedLabel(
        QStringLiteral(
            "<b>Recommended: </b>Create a disk image first — a one-time copy that lets you re-scan "
            "without the drive attached."),
        ui::TextStyle::small, QString(), recommended);
    advice->setTextFormat(Qt::RichText);
    advice->setAccessibleName(advice->text().remove(QStringLiteral("<b>")).remove(QStringLiteral("</b>")));
    box->addWidget(advice, 1);
    return recommended;
}

QHBoxLayout* USBScanWarningDialog::buildActions() {
    const AppLocalizations& m = AppLocalizations::of();
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel = dialog_parts::namedButton(m.commonCancel(), QStringLiteral("outlined"),
                                        QStringLiteral("warningCancel"), this);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(_cancel);
    _continue = ui::button(m.commonContinue(), QStringLiteral("text"), this);
    _continue->setObjectName(QStringLiteral("warningContinue"));
    _continue->setAccessibleName(m.commonContinue());
    ui::setTone(_continue, QStringLiteral("warning"));
    _continue->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; }").arg(AppTheme::current().warningColor().name()));
    _continue->setAutoDefault(false);
    connect(_continue, &QPushButton::clicked, this, [this] {
        QWidget* context = parentWidget();
        accept();
        DirectUSBScanDialog::show(context);
    });
    actions->addWidget(_continue);
    actions->addStretch(1);
    return actions;
}

USBScanWarningDialog* USBScanWarningDialog::show(QWidget* context) {
    auto* dialog = new USBScanWarningDialog(context ? context->window() : nullptr);
    dialog->open();
    dialog->_importFirst->setFocus();
    return dialog;
}

DirectUSBScanDialog::DirectUSBScanDialog(QWidget* parent, DriveLister lister, AdminCheck needsAdmin,
                                         HostPlatform platform)
    : QDialog(parent), _lister(std::move(lister)), _needsAdmin(std::move(needsAdmin)), _platform(platform) {
    setObjectName(QStringLiteral("directUsbScanDialog"));
    dialog_chrome::adopt(this);
    setAttribute(Qt::WA_DeleteOnClose);
    if (platform == HostPlatform::windows)
        setFixedSize(520, 500);
    else
        setFixedSize(450, 510);
    if (!_lister) _lister = [] { return NativeBridge::instance().getExternalDrives(); };
    const AppLocalizations& m = AppLocalizations::of();
    const QString heading = QStringLiteral("Select USB Drive to Scan");
    setWindowTitle(heading);
    setAccessibleName(heading);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 16);
    column->setSpacing(12);
    auto* header = new QHBoxLayout();
    header->setSpacing(4);
    _title = ui::label(heading, ui::TextStyle::title, QString(), this);
    header->addWidget(_title, 1);
    _refresh =
        dialog_parts::iconButton(IconKind::refresh, m.commonRefresh(), QStringLiteral("usbRefresh"), this);
    connect(_refresh, &QPushButton::clicked, this, [this] { _refreshDrives(); });
    header->addWidget(_refresh);
    _close = dialog_parts::iconButton(IconKind::close, m.commonClose(), QStringLiteral("usbClose"), this);
    connect(_close, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(_close);
    column->addLayout(header);

    const auto [scroll, contentLayout] = dialog_parts::verticalScroll(this, QMargins(0, 0, 6, 0), 10);
    QWidget* content = scroll->widget();
    contentLayout->addWidget(new WindowsSourceNotice(content));
    _goals = new RecoveryGoalChooser(
        _scanIntent, [this](const QString& goal) { _scanIntent = goal; }, content);
    contentLayout->addWidget(_goals);
    _list = new QWidget(content);
    _listLayout = new QVBoxLayout(_list);
    _listLayout->setContentsMargins(0, 0, 0, 0);
    _listLayout->setSpacing(8);
    contentLayout->addWidget(_list);
    contentLayout->addStretch(1);
    column->addWidget(scroll, 1);
    _group = new QButtonGroup(this);
    _group->setExclusive(true);

    auto* footer = new QHBoxLayout();
    footer->setSpacing(8);
    // When the list was last read: a refresh that finds the same drives still shows that it ran.
    _checkedAt = ui::label(QString(), ui::TextStyle::caption, QStringLiteral("secondary"), this);
    _checkedAt->setObjectName(QStringLiteral("usbCheckedAt"));
    // Longer languages wrap the time under its words rather than squeeze the buttons.
    _checkedAt->setWordWrap(true);
    _checkedAt->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    footer->addWidget(_checkedAt, 1);
    _cancel = dialog_parts::namedButton(m.commonCancel(), QStringLiteral("outlined"),
                                        QStringLiteral("usbCancel"), this);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    _cancel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    footer->addWidget(_cancel);
    _scan = ui::button(m.sidebarScanDrive(), QStringLiteral("filled"), this);
    _scan->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    _scan->setObjectName(QStringLiteral("usbScanDrive"));
    _scan->setAccessibleName(m.sidebarScanDrive());
    _scan->setDefault(true);
    connect(_scan, &QPushButton::clicked, this, [this] { _startScan(); });
    footer->addWidget(_scan);
    column->addLayout(footer);
    render();
    _refreshDrives();
}

DirectUSBScanDialog* DirectUSBScanDialog::show(QWidget* context) {
    auto* dialog = new DirectUSBScanDialog(context ? context->window() : nullptr);
    dialog->open();
    return dialog;
}

void DirectUSBScanDialog::done(int result) {
    _closed = true;
    QDialog::done(result);
}

QRadioButton* DirectUSBScanDialog::rowRadio(const QString& driveId,
                                            const std::optional<QString>& partitionId) const {
    for (QAbstractButton* button : _group->buttons()) {
        if (button->property("driveId").toString() != driveId) continue;
        const QVariant partition = button->property("partitionId");
        if (partitionId ? partition.toString() == *partitionId : !partition.isValid())
            return static_cast<QRadioButton*>(button);
    }
    return nullptr;
}

void DirectUSBScanDialog::_refreshDrives() {
    async::fireAndForget(runRefresh(QPointer<DirectUSBScanDialog>(this)), QStringLiteral("List USB drives"));
}

QCoro::Task<void> DirectUSBScanDialog::runRefresh(QPointer<DirectUSBScanDialog> self) {
    self->_isLoading = true;
    self->_error.reset();
    self->_selectedDrive.reset();
    self->_selectedPartition.reset();
    self->renderList();
    DriveLister lister = self->_lister;
    try {
        QList<ExternalDrive> drives = co_await lister();
        if (!self || self->_closed) co_return;
        self->_drives = std::move(drives);
    } catch (...) {
        const QString text = async::describeException(std::current_exception());
        if (!self || self->_closed) co_return;
        self->_error = QStringLiteral("Failed to enumerate drives: ") + text;
    }
    self->_isLoading = false;
    self->_checkedAt->setText(
        AppLocalizations::of().drivesCheckedAt(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    self->renderList();
}

void DirectUSBScanDialog::selectDrive(const ExternalDrive& drive,
                                      const std::optional<ExternalPartition>& partition) {
    _selectedDrive = drive;
    _selectedPartition = partition;
    renderList();
}

void DirectUSBScanDialog::_startScan() {
    if (!_selectedDrive || _starting) return;
    async::fireAndForget(runStart(QPointer<DirectUSBScanDialog>(this)), QStringLiteral("Start USB scan"));
}

QCoro::Task<void> DirectUSBScanDialog::runStart(QPointer<DirectUSBScanDialog> self) {
    self->_starting = true;
    AdminCheck check = self->_needsAdmin;
    if (!check) {
        const QString path =
            rawProjectSource(*self->_selectedDrive,
                             self->_selectedPartition ? &*self->_selectedPartition : nullptr, self->_platform)
                .path;
        check = [query = elevationQueryFor(path, self->_platform)] { return needsAdministrator(query); };
    }
    const bool needsAdmin = co_await check();
    if (!self || self->_closed) co_return;
    self->_starting = false;
    if (needsAdmin) {
        AdministratorRequiredDialog::show(self);
        co_return;
    }
    if (!self->_selectedDrive) co_return;
    const RawProjectSource source =
        rawProjectSource(*self->_selectedDrive,
                         self->_selectedPartition ? &*self->_selectedPartition : nullptr, self->_platform);
    if (!hasSelectionAuthority(source.selectionAuthority)) {
        self->_error = AppLocalizations::of().rawFreshSelectionRequired();
        self->_selectedDrive.reset();
        self->_selectedPartition.reset();
        self->renderList();
        co_return;
    }
    self->beginScan(source);
}

void DirectUSBScanDialog::beginScan(const RawProjectSource& source) {
    auto& container = state::ProviderScope::root();
    auto projects = state::notifierHandleOf(container, projectsProvider);
    auto appState = state::notifierHandleOf(container, appStateProvider);
    const AppLocalizations& messages = AppLocalizations::of();
    QPointer<SnackBarHost> snacks = SnackBarHost::of(parentWidget() ? parentWidget() : this);
    const qint64 generation = appState->sessionGeneration();
    const QString intent = _scanIntent;
    accept();
    async::fireAndForget(createAndScan(projects, appState, snacks, &messages, generation, intent, source),
                         QStringLiteral("Create USB scan project"));
}

void DirectUSBScanDialog::render() {
    busy_button::setBusy(_refresh, _isLoading);
    _refresh->setEnabled(!_isLoading);
    _scan->setEnabled(_selectedDrive.has_value());
}

void DirectUSBScanDialog::renderList() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    dialog_parts::clearRadioList(_group, _listLayout);
    if (_isLoading) {
        auto* area = new QWidget(_list);
        area->setFixedHeight(120);
        auto* layout = new QVBoxLayout(area);
        auto* spinner = new CircularSpinner(28, area);
        spinner->setAccessibleName(m.commonLoading());
        layout->addWidget(spinner, 0, Qt::AlignCenter);
        _listLayout->addWidget(area);
    } else if (_error || _drives.isEmpty()) {
        auto* view = new QWidget(_list);
        view->setObjectName(_error ? QStringLiteral("usbErrorView") : QStringLiteral("usbEmptyView"));
        auto* layout = new QVBoxLayout(view);
        layout->setContentsMargins(8, 24, 8, 8);
        layout->setSpacing(8);
        layout->addWidget(_error ? ui::iconLabel(IconKind::errorCircle, theme.scheme().error, 40, view)
                                 : ui::iconLabel(IconKind::usbOff, theme.scheme().onSurfaceVariant, 40, view),
                          0, Qt::AlignHCenter);
        if (_error) {
            QLabel* text = wrappedLabel(*_error, ui::TextStyle::body, QString(), view);
            text->setObjectName(QStringLiteral("usbErrorText"));
            text->setAlignment(Qt::AlignHCenter);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(text);
        } else {
            QLabel* title = wrappedLabel(QStringLiteral("No external drives detected"),
                                         ui::TextStyle::bodyStrong, QString(), view);
            title->setAlignment(Qt::AlignHCenter);
            layout->addWidget(title);
            QLabel* hint = wrappedLabel(QStringLiteral("Connect your Tesla USB drive and click Refresh"),
                                        ui::TextStyle::small, QStringLiteral("secondary"), view);
            hint->setAlignment(Qt::AlignHCenter);
            layout->addWidget(hint);
        }
        const QString label = _error ? m.commonRetry() : m.commonRefresh();
        QPushButton* again = dialog_parts::namedButton(
            label, QStringLiteral("outlined"),
            _error ? QStringLiteral("usbRetry") : QStringLiteral("usbEmptyRefresh"), view);
        connect(again, &QPushButton::clicked, this, [this] { _refreshDrives(); });
        layout->addWidget(again, 0, Qt::AlignHCenter);
        _listLayout->addWidget(view);
    } else {
        for (const ExternalDrive& drive : std::as_const(_drives)) _listLayout->addWidget(driveCard(drive));
    }
    render();
}

QWidget* DirectUSBScanDialog::driveCard(const ExternalDrive& drive) {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    const bool wholeSelected = _selectedDrive && _selectedDrive->id == drive.id && !_selectedPartition;
    auto* card = new QFrame(_list);
    card->setObjectName(QStringLiteral("driveCard"));
    card->setProperty("tint", QStringLiteral("muted"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(0);

    auto addRow = [&](QWidget* parent, const QString& title, const QString& subtitle, bool selected,
                      int indent, std::optional<IconKind> icon, std::optional<QColor> iconColor,
                      bool recommended, const std::optional<ExternalPartition>& partition) {
        auto* radio = new QRadioButton(parent);
        auto* row = new RadioRow(radio, parent);
        row->setObjectName(partition ? QStringLiteral("partitionRow") : QStringLiteral("driveRow"));
        row->setStyleSheet(selectedTint(selected).arg(row->objectName()));
        radio->setParent(row);
        radio->setProperty("driveId", drive.id);
        if (partition) radio->setProperty("partitionId", partition->id);
        radio->setAccessibleName(title);
        radio->setAccessibleDescription(subtitle);
        radio->setChecked(selected);
        _group->addButton(radio);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8 + indent, 8, 8, 8);
        rowLayout->setSpacing(8);
        rowLayout->addWidget(radio, 0, Qt::AlignTop);
        auto* text = new QVBoxLayout();
        text->setSpacing(2);
        text->addWidget(new DriveTileTitle(title, icon, iconColor, recommended, kRecommendedTooltip, row));
        QLabel* sub = wrappedLabel(subtitle, ui::TextStyle::small, QStringLiteral("secondary"), row);
        sub->setAttribute(Qt::WA_TransparentForMouseEvents);
        text->addWidget(sub);
        rowLayout->addLayout(text, 1);
        connect(radio, &QRadioButton::toggled, this, [this, drive, partition](bool on) {
            if (on)
                QMetaObject::invokeMethod(
                    this, [this, drive, partition] { selectDrive(drive, partition); }, Qt::QueuedConnection);
        });
        return row;
    };

    const QString driveSubtitle =
        drive.formattedSize() +
        (drive.partitions.isEmpty() ? QString() : QStringLiteral(" • whole drive scan"));
    const bool tesla = drive.isTeslaDrive;
    layout->addWidget(addRow(
        card, drive.displayName(), driveSubtitle, wholeSelected, 0, tesla ? IconKind::car : IconKind::usb,
        tesla ? std::optional<QColor>(theme.successColor()) : std::nullopt, false, std::nullopt));
    if (!drive.partitions.isEmpty()) layout->addWidget(new Divider(Qt::Horizontal, card));
    for (const ExternalPartition& partition : drive.partitions) {
        const QString name = partitionDisplayName(partition);
        if (partitionRequiresWholeDrive(partition, _platform == HostPlatform::windows)) {
            auto* unavailable = new QWidget(card);
            auto* column = new QVBoxLayout(unavailable);
            column->setContentsMargins(40, 8, 8, 8);
            column->setSpacing(4);
            column->addWidget(ui::label(name, ui::TextStyle::bodyStrong, QString(), unavailable));
            column->addWidget(wrappedLabel(m.windowsPartitionUnavailable(), ui::TextStyle::small,
                                           QStringLiteral("secondary"), unavailable));
            QPushButton* whole = dialog_parts::namedButton(m.selectWholeDrive(), QStringLiteral("text"),
                                                           QStringLiteral("selectWholeDrive"), unavailable);
            connect(whole, &QPushButton::clicked, this, [this, drive] { selectDrive(drive, std::nullopt); });
            column->addWidget(whole, 0, Qt::AlignRight);
            layout->addWidget(unavailable);
            continue;
        }
        QStringList parts;
        if (partition.description && !partition.description->isEmpty()) parts << *partition.description;
        parts << formatBytes(narrowToSigned(partition.sizeBytes));
        if (partition.mountPoint && !partition.mountPoint->isEmpty())
            parts << QStringLiteral("mounted at ") + *partition.mountPoint;
        const bool selected = _selectedDrive && _selectedDrive->id == drive.id && _selectedPartition &&
                              _selectedPartition->id == partition.id;
        layout->addWidget(addRow(card, name, parts.join(QStringLiteral(" • ")), selected, 24, std::nullopt,
                                 std::nullopt, partition.isRecommended, partition));
    }
    return card;
}
