/*
 * Sends usage events to the core and reduces raw scan figures to coarse labels. The event methods
 * limit their counts with wireCount and run one core call through _guard, so the caller never
 * learns that an event was lost. The methods that return a bool catch errors themselves, because
 * they must still answer. ScanDims gathers the labels that scanCompleted takes as strings.
 */
#include "services/diagnostics/telemetry_sink.h"

#include <algorithm>
#include <limits>

#include "core_api.h"

namespace {

// Limits the count before the cast, which would otherwise wrap: -1 becomes 0 and 5000000000
// becomes 4294967295.
quint32 wireCount(qint64 count) {
    return static_cast<quint32>(std::clamp<qint64>(count, 0, std::numeric_limits<quint32>::max()));
}

}  // namespace

QCoro::Task<void> CoreTelemetrySink::scanCompleted(QString kind, QString sizeBucket, QString durationBucket,
                                                   QString clipCountBucket, QString filesystemLabel) {
    // The lambda refers to this coroutine's parameters, which live until the awaited _guard ends;
    // without co_await the references could dangle. The core takes the file system label second,
    // and a swap among five strings still compiles.
    co_await _guard([&] {
        return core_api::recordScanCompleted(kind, filesystemLabel, sizeBucket, durationBucket,
                                             clipCountBucket);
    });
}

QCoro::Task<void> CoreTelemetrySink::scanFailed(QString reason) {
    co_await _guard([&] { return core_api::recordScanFailed(reason); });
}

// The core takes saved before failed, the reverse of this signature, and the compiler cannot catch
// a swap.
QCoro::Task<void> CoreTelemetrySink::recoveryBatch(qint64 failed, qint64 saved) {
    // The core's two further values carry nothing the application measures separately.
    co_await _guard(
        [&] { return core_api::recordRecoveryBatch(wireCount(saved), wireCount(failed), 0, QString()); });
}

QCoro::Task<void> CoreTelemetrySink::clipExported(qint64 saved, qint64 exportedExtra) {
    co_await _guard([&] { return core_api::recordClipExported(wireCount(saved), wireCount(exportedExtra)); });
}

QCoro::Task<void> CoreTelemetrySink::decryptFetch(qint64 keyFetches, qint64 keyFetchExtra,
                                                  QString keyFetchStatus) {
    co_await _guard([&] {
        return core_api::recordDecryptFetch(keyFetchStatus, wireCount(keyFetches), wireCount(keyFetchExtra));
    });
}

QCoro::Task<void> CoreTelemetrySink::decryptBatch(qint64 processed, bool keysFetched, qint64 failed,
                                                  qint64 saved) {
    co_await _guard([&] {
        return core_api::recordDecryptBatch(keysFetched, wireCount(processed), wireCount(saved),
                                            wireCount(failed));
    });
}

// False means either that the core answered false or that the call threw; the caller cannot tell
// which.
QCoro::Task<bool> CoreTelemetrySink::setEnabled(bool enabled) {
    try {
        co_return co_await core_api::setTelemetryEnabled(enabled);
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<bool> CoreTelemetrySink::isEnabled() {
    try {
        co_return co_await core_api::telemetryEnabled();
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<bool> CoreTelemetrySink::isChoiceMade() {
    try {
        co_return co_await core_api::analyticsChoiceMade();
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<void> CoreTelemetrySink::setChoiceMade() {
    co_await _guard([] { return core_api::setAnalyticsChoiceMade(); });
}

QString bucketScanDuration(std::chrono::milliseconds duration) {
    // Fractions are cut off: 59999 ms gives 59 and stays in "<1m", while 60000 ms gives "1-5m".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (seconds < 60) return QStringLiteral("<1m");
    if (seconds < 300) return QStringLiteral("1-5m");
    if (seconds < 900) return QStringLiteral("5-15m");
    if (seconds >= 3600) return QStringLiteral("60m+");
    return QStringLiteral("15-60m");
}

QString bucketScanSize(qint64 sizeBytes) {
    // The limits are binary and each belongs to the bucket above it: 32000000000 bytes give
    // "<32G", while exactly 34359738368 give "32-64G".
    constexpr qint64 gib = 1073741824LL;
    if (sizeBytes <= 0) return QStringLiteral("unknown");
    if (sizeBytes < 32 * gib) return QStringLiteral("<32G");
    if (sizeBytes < 64 * gib) return QStringLiteral("32-64G");
    if (sizeBytes < 128 * gib) return QStringLiteral("64-128G");
    if (sizeBytes < 256 * gib) return QStringLiteral("128-256G");
    if (sizeBytes < 512 * gib) return QStringLiteral("256-512G");
    return QStringLiteral("512G+");
}

// Upper limits are inclusive here, unlike those for size and duration: 10 gives "1-10", 100 gives
// "11-100" and 101 gives "100+".
QString bucketClipCount(qint64 clipCount) {
    if (clipCount <= 0) return QStringLiteral("0");
    if (clipCount <= 10) return QStringLiteral("1-10");
    if (clipCount <= 100) return QStringLiteral("11-100");
    return QStringLiteral("100+");
}

bool isRawDevicePath(const QString& path) {
    return path.startsWith(QLatin1String("/dev/")) || path.startsWith(QLatin1String("\\\\.\\"));
}

// The path only selects the kind and is not kept in the result.
ScanDims ScanDims::carve(qint64 clipCount, std::chrono::milliseconds duration, const QString& path,
                         qint64 sizeBytes) {
    return ScanDims{isRawDevicePath(path) ? QStringLiteral("raw_disk") : QStringLiteral("image"),
                    bucketScanSize(sizeBytes), bucketScanDuration(duration), bucketClipCount(clipCount)};
}

ScanDims ScanDims::live(qint64 clipCount, std::chrono::milliseconds duration, bool isImage) {
    return ScanDims{isImage ? QStringLiteral("image_live") : QStringLiteral("mounted"),
                    QStringLiteral("unknown"), bucketScanDuration(duration), bucketClipCount(clipCount)};
}

// The arguments come in the reverse order of the fields: from(2, 5) gives saved 5 and failed 2.
RecoveryDims RecoveryDims::from(qint64 failed, qint64 saved) { return RecoveryDims{saved, failed}; }
