#include "widgets/drives/source_notices.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/clock_provider.h"
#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/ui.h"

using core_bridge::DriveHolder;

QString driveWaitText(const AppLocalizations& messages, DriveHolder holder) {
    return holder == DriveHolder::windows ? messages.driveWaitWindows() : messages.driveWaitMacOs();
}

QString driveWaitText(const AppLocalizations& messages, const RawDeviceWait& wait, HostPlatform platform) {
    // On Linux the desktop mounts a drive as it is plugged in: say where, not which system holds it.
    if (platform == HostPlatform::linuxOs) {
        if (const auto mountPoint = mountPointOfHoldDetail(wait.unused1))
            return messages.driveWaitMounted(*mountPoint);
    }
    return driveWaitText(messages, wait.holder);
}

QString scanSourceNoticeText(const AppLocalizations& messages, DriveHolder holder) {
    switch (holder) {
        case DriveHolder::nobody:
            return messages.processingDriveNotHeldNotice();
        case DriveHolder::macOs:
            return messages.processingDriveInUseSystemNotice();
        case DriveHolder::otherApp:
            return messages.processingDriveInUseNotice();
        case DriveHolder::windows:
            return messages.processingDriveInUseWindowsNotice();
    }
    return messages.processingDriveNotHeldNotice();
}

std::optional<RawDeviceWait> nativeRawDeviceWait(const QString& projectId) {
    try {
        return NativeBridge::instance().rawDeviceWait(projectId);
    } catch (const std::exception& error) {
        qDebug().noquote() << QLatin1String("rawDeviceWait(") + projectId + QLatin1String(") failed: ") +
                                  QString::fromUtf8(error.what());
    } catch (...) {
        qDebug().noquote() << QLatin1String("rawDeviceWait(") + projectId +
                                  QLatin1String(") failed: unknown error");
    }
    return std::nullopt;
}

DriveReleaseWaitNotice::DriveReleaseWaitNotice(std::optional<QString> projectId, RawDeviceWaitReader readWait,
                                               std::chrono::milliseconds interval, QMargins padding,
                                               QWidget* parent,
                                               std::function<void(const RawDeviceWait&)> onWait)
    : QWidget(parent),
      _projectId(std::move(projectId)),
      _readWait(std::move(readWait)),
      _onWait(std::move(onWait)) {
    setObjectName(QStringLiteral("driveReleaseWaitNotice"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(padding);
    row->setSpacing(8);
    row->addStretch(1);
    _spinner = new CircularSpinner(14, this);
    row->addWidget(_spinner);
    _label = ui::label(QString(), ui::TextStyle::small, QString(), this);
    row->addWidget(_label);
    row->addStretch(1);
    _shown = read();
    render();
    QPointer<DriveReleaseWaitNotice> self(this);
    _timer = state::ProviderScope::root().read(clockProvider)->startPeriodic(interval, [self] {
        if (self) self->tick();
    });
}

DriveReleaseWaitNotice::~DriveReleaseWaitNotice() = default;

std::optional<RawDeviceWait> DriveReleaseWaitNotice::read() {
    if (!_projectId || !_readWait) return std::nullopt;
    std::optional<RawDeviceWait> wait = _readWait(*_projectId);
    if (wait && _onWait) _onWait(*wait);
    return wait;
}

void DriveReleaseWaitNotice::tick() {
    std::optional<RawDeviceWait> next = read();
    const auto holderOf = [](const std::optional<RawDeviceWait>& w) {
        return w ? std::optional<DriveHolder>(w->holder) : std::nullopt;
    };
    // Only a change of holder is worth a rebuild; other fields of the wait are not shown.
    if (holderOf(next) == holderOf(_shown)) return;
    _shown = std::move(next);
    render();
}

void DriveReleaseWaitNotice::render() {
    setVisible(_shown.has_value());
    if (_shown) {
        const QString text = driveWaitText(AppLocalizations::of(), *_shown);
        _label->setText(text);
        setAccessibleName(text);
    }
}

std::optional<DriveHolder> DriveReleaseWaitNotice::shownHolder() const {
    return _shown ? std::optional<DriveHolder>(_shown->holder) : std::nullopt;
}

QString DriveReleaseWaitNotice::text() const { return _shown ? _label->text() : QString(); }

ScanSourceNotice::ScanSourceNotice(QMargins padding, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("scanSourceNotice"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(padding);
    auto* box = new QFrame(this);
    box->setProperty("tint", QStringLiteral("muted"));
    box->setFixedWidth(400);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->addWidget(ui::iconLabel(IconKind::info, AppTheme::current().scheme().onSurfaceVariant, 18, box), 0,
                   Qt::AlignTop);
    _label = ui::label(QString(), ui::TextStyle::small, QString(), box);
    _label->setWordWrap(true);
    row->addWidget(_label, 1);
    // Centred by stretches: an alignment would give the wrapping text one line's height.
    outer->addStretch(1);
    outer->addWidget(box);
    outer->addStretch(1);
    _subscription = state::ProviderScope::root().listen(
        state::select(
            appStateProvider,
            [](const AppState& s) { return std::make_pair(s.scanSourceInUse, s.scanSourceHolder); }),
        [this](const std::pair<bool, DriveHolder>*, const std::pair<bool, DriveHolder>& next) {
            render(next.first, next.second);
        },
        {.fireImmediately = true});
}

void ScanSourceNotice::render(bool inUse, DriveHolder holder) {
    setVisible(inUse);
    if (!inUse) return;
    const QString text = scanSourceNoticeText(AppLocalizations::of(), holder);
    _label->setText(text);
    setAccessibleName(text);
}

QString ScanSourceNotice::text() const { return isHidden() ? QString() : _label->text(); }

WindowsSourceNotice::WindowsSourceNotice(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("windowsSourceNotice"));
#ifdef Q_OS_WIN
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* text =
        ui::label(AppLocalizations::of().windowsSourceWriteNotice(), ui::TextStyle::small, QString(), this);
    text->setWordWrap(true);
    layout->addWidget(text);
#else
    setFixedSize(0, 0);
    hide();
#endif
}
