#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "models/recovered_clip.h"
#include "services/diagnostics/thumbnail_receipts.h"
#include "services/export/export_operation.h"
#include "services/native_bridge/native_bridge.h"

// The only place where clip thumbnails are made and read back; it asks the core for every picture.
class ThumbnailService {
  public:
    static ThumbnailService& instance();

    QCoro::Task<ThumbnailResults> generateAndSaveThumbnailsBatch(QList<RecoveredClip> clips,
                                                                 QString imagePath,
                                                                 std::function<bool()> isCurrent,
                                                                 ThumbnailCallbacks callbacks,
                                                                 QString projectId);
    void cancelGeneration();

    // Only ids that have a picture.
    QCoro::Task<QHash<QString, QByteArray>> loadCachedThumbnailsBatch(QString projectId,
                                                                      QList<QString> clipIds,
                                                                      bool diskFallback);
    QCoro::Task<std::optional<QByteArray>> loadCachedThumbnail(QString projectId, QString clipId);

    // The cache folder of a project; fails for an id that could leave the thumbnails folder.
    QString _getCacheDir(const QString& projectId) const;
    QString _getCacheFilePath(const QString& projectId, const QString& clipId) const;

    static constexpr int kChunkSize = 24;
    static constexpr std::chrono::milliseconds kBusyRetryInterval{250};
    static constexpr std::chrono::milliseconds _busyRetryBudget{20000};

    // Tests run retries in virtual time.
    void setClock(std::shared_ptr<async::Clock> clock) { _clock = std::move(clock); }
    void setObservation(ThumbnailCycleObservation* observation) { _observation = observation; }
    quint64 generation() const { return _generation; }

  private:
    ThumbnailService() = default;

    ThumbnailCycleObservation* _observation = &ThumbnailCycleObservation::local();
    bool _cancelled = false;
    quint64 _generation = 0;
    std::shared_ptr<ExportOperation> _activeDecodeOperation;
    QSet<std::shared_ptr<ExportOperation>> _persistOperations;
    std::shared_ptr<async::Clock> _clock = async::Clock::system();
};

// Thumbnail cache file name of a clip: every character but A-Z, a-z, 0-9 and "-" becomes "_".
QString thumbnailCacheFileName(const QString& clipId);
