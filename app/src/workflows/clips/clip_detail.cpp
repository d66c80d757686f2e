#include "workflows/clips/clip_detail.h"

#include <QDebug>
#include <QPointer>
#include <cmath>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "utils/format.h"

QString clipTimestampText(const AppLocalizations& m, const RecoveredClip& clip) {
    if (!clip.displayTime()) return m.clipsUnknownTime();
    QString text = clip.formattedTimestamp();
    const QString separator = QStringLiteral(" · ");
    if (clip.timeBasis == QLatin1String("local_wall")) text += separator + m.clipsLocalTime();
    if (clip.timeBasis == QLatin1String("estimated")) text += separator + m.clipsEstimatedTime();
    if (clip.timeBasis == QLatin1String("unverified")) text += separator + m.clipsUnverifiedTime();
    return text;
}

QString formatClipDuration(qint64 milliseconds) {
    const qint64 seconds = milliseconds / 1000;
    return QString::number(seconds / 60) + QLatin1Char(':') +
           QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString confidenceSentence(ConfidenceLevel level) {
    switch (level) {
        case ConfidenceLevel::high:
            return QStringLiteral("This file appears intact. Recovery should produce a playable video.");
        case ConfidenceLevel::medium:
            return QStringLiteral("Most data is present. Video should be playable with minor issues.");
        case ConfidenceLevel::low:
            return QStringLiteral("Some data may be missing or corrupted. Video may have gaps or artifacts.");
        case ConfidenceLevel::veryLow:
            return QStringLiteral(
                "Significant data loss detected. Recovery may produce partial or unplayable video.");
        case ConfidenceLevel::unrecoverable:
            break;
    }
    return QStringLiteral("Critical file structure is missing. This file cannot be recovered.");
}

QString notYetProvenSentence() {
    return QStringLiteral(
        "Not yet proven: the check of its frames did not finish. It is copied as found until a later check "
        "proves it.");
}

QList<ClipDetailRow> clipDetailRows(const AppLocalizations& m, const RecoveredClip& clip,
                                    const QString& cameraName) {
    QList<ClipDetailRow> rows{{m.clipDetailCamera(), cameraName}};
    if (clip.nameSource == QLatin1String("deleted_directory_match"))
        rows.append({m.clipDetailNameSource(), m.clipDeletedNameMatchTooltip()});
    else if (clip.nameSource == QLatin1String("directory_entry"))
        rows.append({m.clipDetailNameSource(), m.clipLiveDirectoryNameTooltip()});
    rows.append({m.clipDetailTimestamp(), clipTimestampText(m, clip)});
    rows.append({m.clipDetailFileSize(), formatBytes(clip.size)});
    rows.append({m.clipDetailDiskOffset(), clip.formattedDiskOffset()});
    if (clip.videoWidth && clip.videoHeight)
        rows.append({m.clipDetailResolution(), QString::number(*clip.videoWidth) + QStringLiteral(" x ") +
                                                   QString::number(*clip.videoHeight)});
    if (clip.durationMs) rows.append({m.clipDetailDuration(), formatClipDuration(*clip.durationMs)});
    if (clip.sourcePath) rows.append({m.clipDetailEvent(), *clip.sourcePath});
    rows.append({m.clipDetailFilename(), clip.filename});
    return rows;
}

PlayableSectionResult playableSectionResultFrom(const core_bridge::PlayableSection& section) {
    PlayableSectionResult r;
    r.partial = section.status == QLatin1String("partial");
    r.playableFrames = section.playableFrames;
    r.totalFrames = section.intendedFrames;
    r.seconds =
        section.ticksPerSecond > 0 ? double(section.durationTicks) / double(section.ticksPerSecond) : 0.0;
    return r;
}

QString playableSectionSummaryText(const AppLocalizations& m, const PlayableSectionResult& r) {
    if (r.seconds > 0 || r.playableFrames == 0)
        return m.playableSectionSummary(r.playableFrames, r.totalFrames,
                                        localizedNumbers(QString::number(r.seconds, 'f', 3), m.localeName()));
    // Frames without a time base have a length nobody measured: the summary leaves the length out rather
    // than claim 0 s.
    const QString marker(QChar(0x1F));
    const QString dot = QStringLiteral(" · ");
    QString text = m.playableSectionSummary(r.playableFrames, r.totalFrames, marker);
    const qsizetype at = text.indexOf(marker);
    const qsizetype before = at < 0 ? -1 : text.lastIndexOf(dot, at);
    if (before < 0) return text.replace(marker, QStringLiteral("?"));
    const qsizetype after = text.indexOf(dot, at);
    return text.left(before) + (after < 0 ? QString() : text.mid(after));
}

PlayableSectionClient PlayableSectionClient::native() {
    PlayableSectionClient c;
    c.begin = [](const Project& project, const QString& clipId) {
        return core_api::beginPlayableSection(core_api::ProjectId{project.id}, clipId,
                                              core_api::SourcePath{project.imagePath});
    };
    c.run = [](QString handle) -> QCoro::Task<PlayableSectionResult> {
        co_return playableSectionResultFrom(co_await core_api::runPlayableSection(handle));
    };
    c.cancel = [](QString handle) -> QCoro::Task<void> { co_await core_api::cancelPlayableSection(handle); };
    return c;
}

PlayableSectionJob::PlayableSectionJob(AppStateNotifier& appState, Project project, QString clipId,
                                       PlayableSectionClient client, QObject* parent)
    : QObject(parent),
      _appState(appState),
      _project(std::move(project)),
      _clipId(std::move(clipId)),
      _client(std::move(client)),
      _session(appState.sessionGeneration()) {}

PlayableSectionJob::~PlayableSectionJob() {
    if (_handle && _client.cancel)
        async::fireAndForget(_client.cancel(*_handle), QStringLiteral("playable section cancel"));
}

bool PlayableSectionJob::visitCurrent() const { return _appState.isCurrentSession(_session, _project.id); }

QCoro::Task<void> PlayableSectionJob::run() {
    QPointer<PlayableSectionJob> self(this);
    if (!visitCurrent()) {
        _visitEnded = true;
    } else {
        std::optional<QString> failure;
        try {
            _handle = _client.begin(_project, _clipId);
            checkVisit();
            const PlayableSectionResult result = co_await _client.run(*_handle);
            if (self && !_visitEnded && !_cancelling) _result = result;
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        if (failure && self) {
            co_await cancel();
            if (self && !_visitEnded) _error = failure;
        }
    }
    if (!self) co_return;
    _handle.reset();
    _working = false;
    emit changed();
    if (_visitEnded) emit closeRequested();
}

QCoro::Task<void> PlayableSectionJob::cancel() {
    if (!_handle) co_return;
    const QString handle = *_handle;
    QPointer<PlayableSectionJob> self(this);
    _cancelling = true;
    emit changed();
    try {
        co_await _client.cancel(handle);
    } catch (const std::exception& error) {
        if (self && _handle == handle) {
            _error = errorText(error);
            emit changed();
        }
    }
}

void PlayableSectionJob::checkVisit() {
    if (_visitEnded || visitCurrent()) return;
    _visitEnded = true;
    if (_working)
        async::fireAndForget(cancel(), QStringLiteral("playable section cancel"));
    else
        emit closeRequested();
}

void PreviewCancellation::bind(std::function<QCoro::Task<void>()> onCancel) {
    _onCancel = std::move(onCancel);
    if (_cancelled) async::fireAndForget(cancel(), QStringLiteral("approximate preview cancel"));
}

QCoro::Task<void> PreviewCancellation::cancel() {
    _cancelled = true;
    if (!_onCancel) co_return;
    const auto action = _onCancel;
    try {
        co_await action();
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("approximate preview cancellation failed: ") + errorText(error);
    }
}

QString ApproximatePreview::reconstructedPercent() const {
    if (std::isnan(reconstructedFraction)) return QStringLiteral("100");
    if (reconstructedFraction <= 0) return QStringLiteral("0");
    return QString::number(std::max<qint64>(1, std::llround(std::min(1.0, reconstructedFraction) * 100)));
}

QString ApproximatePreview::label(const AppLocalizations& m) const {
    if (isOriginal) return m.approxPreviewOriginalLabel();
    if (std::isnan(reconstructedFraction) || reconstructedFraction > 0) return m.approxPreviewLabel();
    return m.approxPreviewUnmarkedLabel();
}

QString ApproximatePreview::explanation(const AppLocalizations& m) const {
    if (isOriginal) return m.approxPreviewOriginalExplainer();
    if (std::isnan(reconstructedFraction) || reconstructedFraction > 0)
        return m.approxPreviewExplainer(reconstructedPercent());
    return m.approxPreviewUnmarkedExplainer();
}

ApproximatePreviewBackend ApproximatePreviewBackend::core() {
    ApproximatePreviewBackend b;
    b.isEnabled = []() -> QCoro::Task<bool> {
        try {
            co_return co_await core_api::approximatePreviewEnabled();
        } catch (const std::exception&) {
            co_return false;
        }
    };
    b.setEnabled = [](bool enabled) -> QCoro::Task<bool> {
        try {
            co_return co_await core_api::setApproximatePreviewEnabled(enabled);
        } catch (const std::exception&) {
            co_return false;
        }
    };
    b.generate = [](QString clipId, QString imagePath, QString projectId,
                    std::shared_ptr<PreviewCancellation> cancellation) -> QCoro::Task<ApproximatePreview> {
        if (cancellation->isCancelled()) throw StateError(QStringLiteral("preview cancelled"));
        const QString handle = core_api::beginApproximatePreview(core_api::ProjectId{projectId}, clipId,
                                                                 core_api::SourcePath{imagePath});
        cancellation->bind(
            [handle]() -> QCoro::Task<void> { co_await core_api::cancelApproximatePreview(handle); });
        const core_bridge::ApproximatePreviewResult result = co_await core_api::runApproximatePreview(handle);
        if (cancellation->isCancelled()) throw StateError(QStringLiteral("preview cancelled"));
        co_return ApproximatePreview{result.imageBytes, result.original, result.reconstructedFraction};
    };
    return b;
}

ApproximatePreviewJob::ApproximatePreviewJob(AppStateNotifier* appState, std::optional<QString> projectId,
                                             std::shared_ptr<PreviewCancellation> cancellation,
                                             Generate generate, QObject* parent)
    : QObject(parent),
      _appState(appState),
      _projectId(std::move(projectId)),
      _cancellation(std::move(cancellation)),
      _generate(std::move(generate)) {
    if (_projectId && _appState) _session = _appState->sessionGeneration();
}

ApproximatePreviewJob::~ApproximatePreviewJob() {
    if (_cancellation)
        async::fireAndForget(_cancellation->cancel(), QStringLiteral("approximate preview cancel"));
}

QCoro::Task<void> ApproximatePreviewJob::load() {
    if (_stage != Stage::idle) co_return;
    checkVisit();
    if (_visitEnded) co_return;
    QPointer<ApproximatePreviewJob> self(this);
    _stage = Stage::loading;
    emit changed();
    std::optional<ApproximatePreview> preview;
    try {
        preview = co_await _generate();
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("approximate preview failed: ") + errorText(error);
    }
    if (!self) co_return;
    if (_cancelled) {
        _stage = Stage::failed;
        emit changed();
        if (_visitEnded) emit closeRequested();
        co_return;
    }
    _preview = preview;
    _stage = preview ? Stage::shown : Stage::failed;
    emit changed();
}

void ApproximatePreviewJob::cancel() {
    _cancelled = true;
    async::fireAndForget(_cancellation->cancel(), QStringLiteral("approximate preview cancel"));
}

void ApproximatePreviewJob::checkVisit() {
    if (_visitEnded || !_projectId || !_appState || !_session) return;
    if (_appState->isCurrentSession(*_session, *_projectId)) return;
    endVisit();
}

void ApproximatePreviewJob::endVisit() {
    _visitEnded = true;
    cancel();
    if (_stage != Stage::loading) emit closeRequested();
}
