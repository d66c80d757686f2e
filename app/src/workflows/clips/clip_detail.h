#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core_records.h"
#include "models/project.h"
#include "models/recovered_clip.h"

class AppLocalizations;
class AppStateNotifier;

// The title line of a clip: its time, with how that time is known.
QString clipTimestampText(const AppLocalizations& messages, const RecoveredClip& clip);
// Whole minutes, ":" and two-digit seconds: 61,000 ms reads 1:01.
QString formatClipDuration(qint64 milliseconds);
// The fixed sentence under the confidence bar.
QString confidenceSentence(ConfidenceLevel level);
// The sentence for a clip that is not yet proven, in place of its level's.
QString notYetProvenSentence();

struct ClipDetailRow {
    QString label;
    QString value;
    bool operator==(const ClipDetailRow&) const = default;
};
// The file-details table; cameraName is the camera's label in the current language.
QList<ClipDetailRow> clipDetailRows(const AppLocalizations& messages, const RecoveredClip& clip,
                                    const QString& cameraName);

// The playable part of a damaged clip, as the core established it.
struct PlayableSectionResult {
    bool partial = false;
    qint64 playableFrames = 0;
    qint64 totalFrames = 0;
    double seconds = 0;
    bool operator==(const PlayableSectionResult&) const = default;
};
// A record without a time base has no length: 0 s.
PlayableSectionResult playableSectionResultFrom(const core_bridge::PlayableSection& section);
QString playableSectionSummaryText(const AppLocalizations& messages, const PlayableSectionResult& result);

struct PlayableSectionClient {
    std::function<QString(const Project& project, const QString& clipId)> begin;
    std::function<QCoro::Task<PlayableSectionResult>(QString handle)> run;
    std::function<QCoro::Task<void>(QString handle)> cancel;

    static PlayableSectionClient native();
};

// One analysis job of the playable-section dialog. Ends the job and asks to close when the visit ends.
class PlayableSectionJob : public QObject {
    Q_OBJECT
  public:
    PlayableSectionJob(AppStateNotifier& appState, Project project, QString clipId,
                       PlayableSectionClient client, QObject* parent = nullptr);
    ~PlayableSectionJob() override;

    QCoro::Task<void> run();
    QCoro::Task<void> cancel();
    // Called on every change of the application state.
    void checkVisit();

    bool working() const { return _working; }
    bool cancelling() const { return _cancelling; }
    bool visitEnded() const { return _visitEnded; }
    const std::optional<PlayableSectionResult>& result() const { return _result; }
    const std::optional<QString>& error() const { return _error; }

  signals:
    void changed();
    void closeRequested();

  private:
    bool visitCurrent() const;

    AppStateNotifier& _appState;
    Project _project;
    QString _clipId;
    PlayableSectionClient _client;
    qint64 _session;
    std::optional<QString> _handle;
    bool _working = true;
    bool _visitEnded = false;
    bool _cancelling = false;
    std::optional<PlayableSectionResult> _result;
    std::optional<QString> _error;
};

// Shared by a detail dialog, its preview panel and the preview's core job; once cancelled it stays so.
class PreviewCancellation {
  public:
    bool isCancelled() const { return _cancelled; }
    void bind(std::function<QCoro::Task<void>()> onCancel);
    QCoro::Task<void> cancel();

  private:
    bool _cancelled = false;
    std::function<QCoro::Task<void>()> _onCancel;
};

struct ApproximatePreview {
    QByteArray imageBytes;
    bool isOriginal = false;
    double reconstructedFraction = 0;

    // "0" for none, else the rounded percentage and at least "1"; a fraction that is not a number counts as
    // fully uncertain.
    QString reconstructedPercent() const;
    QString label(const AppLocalizations& messages) const;
    QString explanation(const AppLocalizations& messages) const;
};

struct ApproximatePreviewBackend {
    std::function<QCoro::Task<bool>()> isEnabled;
    // Completes with the setting now in force.
    std::function<QCoro::Task<bool>(bool enabled)> setEnabled;
    std::function<QCoro::Task<ApproximatePreview>(QString clipId, QString imagePath, QString projectId,
                                                  std::shared_ptr<PreviewCancellation> cancellation)>
        generate;

    static ApproximatePreviewBackend core();
};

// The approximate-preview panel's job: idle, loading, then shown or failed.
class ApproximatePreviewJob : public QObject {
    Q_OBJECT
  public:
    enum class Stage { idle, loading, shown, failed };
    using Generate = std::function<QCoro::Task<ApproximatePreview>()>;

    ApproximatePreviewJob(AppStateNotifier* appState, std::optional<QString> projectId,
                          std::shared_ptr<PreviewCancellation> cancellation, Generate generate,
                          QObject* parent = nullptr);
    ~ApproximatePreviewJob() override;

    QCoro::Task<void> load();
    void cancel();
    // Called on every change of the application state.
    void checkVisit();

    Stage stage() const { return _stage; }
    const std::optional<ApproximatePreview>& preview() const { return _preview; }
    bool visitEnded() const { return _visitEnded; }

  signals:
    void changed();
    void closeRequested();

  private:
    void endVisit();

    AppStateNotifier* _appState;
    std::optional<QString> _projectId;
    std::shared_ptr<PreviewCancellation> _cancellation;
    Generate _generate;
    std::optional<qint64> _session;
    Stage _stage = Stage::idle;
    std::optional<ApproximatePreview> _preview;
    bool _cancelled = false;
    bool _visitEnded = false;
};
