#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>

// Usage events and the usage-statistics consent; no call ever lets an error through.
class TelemetrySink {
  public:
    virtual ~TelemetrySink() = default;

    virtual QCoro::Task<void> scanCompleted(QString kind, QString sizeBucket, QString durationBucket,
                                            QString clipCountBucket, QString filesystemLabel) = 0;
    virtual QCoro::Task<void> scanFailed(QString reason) = 0;
    virtual QCoro::Task<void> recoveryBatch(qint64 failed, qint64 saved) = 0;
    virtual QCoro::Task<void> clipExported(qint64 saved, qint64 exportedExtra) = 0;
    virtual QCoro::Task<void> decryptFetch(qint64 keyFetches, qint64 keyFetchExtra,
                                           QString keyFetchStatus) = 0;
    virtual QCoro::Task<void> decryptBatch(qint64 processed, bool keysFetched, qint64 failed,
                                           qint64 saved) = 0;
    virtual QCoro::Task<bool> setEnabled(bool enabled) = 0;
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<bool> isChoiceMade() = 0;
    virtual QCoro::Task<void> setChoiceMade() = 0;
};

// The sink over the native core; the core holds the switch, so every event is sent.
class CoreTelemetrySink : public TelemetrySink {
  public:
    QCoro::Task<void> scanCompleted(QString kind, QString sizeBucket, QString durationBucket,
                                    QString clipCountBucket, QString filesystemLabel) override;
    QCoro::Task<void> scanFailed(QString reason) override;
    QCoro::Task<void> recoveryBatch(qint64 failed, qint64 saved) override;
    QCoro::Task<void> clipExported(qint64 saved, qint64 exportedExtra) override;
    QCoro::Task<void> decryptFetch(qint64 keyFetches, qint64 keyFetchExtra, QString keyFetchStatus) override;
    QCoro::Task<void> decryptBatch(qint64 processed, bool keysFetched, qint64 failed, qint64 saved) override;
    QCoro::Task<bool> setEnabled(bool enabled) override;
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<bool> isChoiceMade() override;
    QCoro::Task<void> setChoiceMade() override;

    // Runs one core call; a failure to start it and a failure of the call are both swallowed.
    template <typename Start>
    static QCoro::Task<void> _guard(Start start) {
        try {
            co_await start();
        } catch (...) {
        }
    }
};

// Coarse dimensions of one scan; sizes, durations and counts leave the application only as buckets.
struct ScanDims {
    QString kind;
    QString sizeBucket;
    QString durationBucket;
    QString clipCountBucket;

    static ScanDims carve(qint64 clipCount, std::chrono::milliseconds duration, const QString& path,
                          qint64 sizeBytes);
    static ScanDims live(qint64 clipCount, std::chrono::milliseconds duration, bool isImage);

    bool operator==(const ScanDims&) const = default;
};

struct RecoveryDims {
    qint64 saved = 0;
    qint64 failed = 0;

    static RecoveryDims from(qint64 failed, qint64 saved);
    bool operator==(const RecoveryDims&) const = default;
};

QString bucketScanDuration(std::chrono::milliseconds duration);
QString bucketScanSize(qint64 sizeBytes);
QString bucketClipCount(qint64 clipCount);
bool isRawDevicePath(const QString& path);
