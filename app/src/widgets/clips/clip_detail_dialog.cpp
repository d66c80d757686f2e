#include "widgets/clips/clip_detail_dialog.h"

#include <QDebug>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "state/future_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/clips/clip_detail_parts.h"
#include "widgets/common/dialog_wait.h"
#include "widgets/common/divider.h"
#include "widgets/common/ui.h"

const state::Provider<ApproximatePreviewBackend> approximatePreviewBackendProvider(
    QStringLiteral("approximatePreviewBackend"),
    [](state::Ref&) -> ApproximatePreviewBackend { return ApproximatePreviewBackend::core(); });

namespace {
QCoro::Task<bool> readPreviewSetting(ApproximatePreviewBackend backend) {
    if (!backend.isEnabled) co_return false;
    const bool enabled = co_await backend.isEnabled();
    co_return enabled;
}
}  // namespace

const state::FutureProvider<bool> approximatePreviewEnabledProvider(
    QStringLiteral("approximatePreviewEnabled"),
    [](state::Ref ref) { return readPreviewSetting(ref.watch(approximatePreviewBackendProvider)); });

QCoro::Task<void> changeApproximatePreviews(state::ProviderContainer& container, bool enabled) {
    const ApproximatePreviewBackend backend = container.read(approximatePreviewBackendProvider);
    if (backend.setEnabled) {
        auto change = backend.setEnabled(enabled);
        co_await std::move(change);
    }
    container.invalidate(approximatePreviewEnabledProvider);
}
const state::Provider<PlayableSectionClient> playableSectionClientProvider(
    QStringLiteral("playableSectionClient"),
    [](state::Ref&) -> PlayableSectionClient { return PlayableSectionClient::native(); });

namespace {

using clip_detail_parts::heading;
using clip_detail_parts::listRow;

}  // namespace

ClipDetailDialog::ClipDetailDialog(QWidget* context, RecoveredClip clip, std::optional<Project> project,
                                   std::optional<ApproximatePreviewJob::Generate> generatePreview,
                                   std::shared_ptr<PreviewCancellation> cancellation)
    : OverlayDialog(context, QString(), 600),
      _clip(std::move(clip)),
      _project(std::move(project)),
      _cancellation(std::move(cancellation)) {
    setObjectName(QStringLiteral("clipDetailDialog"));
    setAccessibleName(_clip.filename);
    _live = _project &&
            (_project->source == ProjectSource::mountedDrive || _project->source == ProjectSource::imageLive);
    panel()->setFixedSize(600, 500);
    panel()->layout()->setContentsMargins(0, 0, 0, 0);
    panel()->layout()->setSpacing(0);
    body()->setSpacing(0);
    body()->addWidget(buildHeader());
    body()->addWidget(new Divider(Qt::Horizontal, panel()));
    auto* scroll = new QScrollArea(panel());
    scroll->setObjectName(QStringLiteral("clipDetailBody"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("clipDetailContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    column->addWidget(heading(AppLocalizations::of().clipPreview(), content));
    column->addSpacing(8);
    column->addWidget(buildPreview(std::move(generatePreview)));
    column->addSpacing(20);
    if (_project) {
        _playable =
            ui::button(AppLocalizations::of().playableSectionAction(), QStringLiteral("outlined"), content);
        _playable->setObjectName(QStringLiteral("clipDetailPlayable"));
        _playable->setIcon(icons::icon(IconKind::film, AppTheme::current().scheme().primary, 18));
        connect(_playable, &QPushButton::clicked, this,
                [this] { async::fireAndForget(findPlayableSection(), QStringLiteral("playable section")); });
        column->addWidget(_playable, 0, Qt::AlignLeft);
        column->addSpacing(12);
    }
    column->addWidget(buildStateBlock());
    if (_clip.isPlaybackTimingEstimated()) {
        const AppLocalizations& m = AppLocalizations::of();
        column->addWidget(listRow(IconKind::clock, AppTheme::current().warningColor(),
                                  m.clipPlaybackTimingEstimated(), m.clipPlaybackTimingTooltip(), content));
    }
    column->addSpacing(20);
    column->addWidget(buildDetails());
    column->addStretch(1);
    scroll->setWidget(content);
    body()->addWidget(scroll, 1);
    body()->addWidget(new Divider(Qt::Horizontal, panel()));
    body()->addWidget(buildFooter());
}

ClipDetailDialog::~ClipDetailDialog() {
    if (_cancellation)
        async::fireAndForget(_cancellation->cancel(), QStringLiteral("approximate preview cancel"));
}

QCoro::Task<void> showClipDetail(QWidget* context, RecoveredClip clip, std::optional<Project> project) {
    QPointer<QWidget> guard(context);
    auto& root = state::ProviderScope::root();
    const ApproximatePreviewBackend backend = root.read(approximatePreviewBackendProvider);
    // A raw drive is never decoded for a preview, and a live source has its own playable files.
    const bool rawDevice = project && project->source == ProjectSource::rawDevice;
    const bool liveSource = project && (project->source == ProjectSource::mountedDrive ||
                                        project->source == ProjectSource::imageLive);
    bool enabled = false;
    if (!rawDevice) {
        try {
            auto setting = state::futureOf(root, approximatePreviewEnabledProvider);
            enabled = co_await std::move(setting);
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("approximate preview setting unreadable: ") +
                                      QString::fromUtf8(error.what());
        }
    }
    enabled = enabled && project && !liveSource;
    if (!guard) co_return;
    auto cancellation = std::make_shared<PreviewCancellation>();
    std::optional<ApproximatePreviewJob::Generate> generate;
    if (enabled && backend.generate) {
        generate = [backend, cancellation, id = clip.id, imagePath = project->imagePath,
                    projectId = project->id] {
            return backend.generate(id, imagePath, projectId, cancellation);
        };
    }
    auto* dialog =
        new ClipDetailDialog(guard, std::move(clip), std::move(project), std::move(generate), cancellation);
    co_await openUntilClosed(dialog);
}
