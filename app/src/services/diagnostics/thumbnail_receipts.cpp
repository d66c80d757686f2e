/*
 * Counts and times the stages of one thumbnail run and writes the totals as a single JSON line. A
 * cycle comes from begin, which may return null; beginCall and endCall bracket a stage, callback
 * wraps application code, and finish writes the receipt. Counters are lists searched by name, so
 * the receipt shows names in the order they first occurred. finish swallows its own errors, while
 * callback passes on those of the function it runs.
 */
#include "services/diagnostics/thumbnail_receipts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

void writeStdoutLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Without the flush, a line sent to a pipe could sit in the stdout buffer for a long time.
    std::fflush(stdout);
}

ThumbnailCycle::ThumbnailCycle(qint64 requestedCount, LineWriter writer)
    : requested(requestedCount), _writer(std::move(writer)) {
    _stopwatch.start();
}

void ThumbnailCycle::add(Counts& counts, const QString& name, qint64 amount) {
    for (auto& [key, value] : counts) {
        if (key == name) {
            value += amount;
            return;
        }
    }
    counts.append({name, amount});
}

void ThumbnailCycle::beginCall(const QString& stage) {
    const bool decode = stage == QLatin1String("plain_bridge") || stage == QLatin1String("encrypted_bridge");
    // A gap runs from the end of one decode call to the start of the next, of either kind,
    // including whatever ran in between: an end at 1000 and a start at 1400 add one gap and 400
    // us.
    if (decode && _lastDeliveryUs) {
        ++nextSubmitGaps;
        deliveryToNextSubmitUs += nowUs() - *_lastDeliveryUs;
        // Cleared so that another start before the next endCall does not count the same gap twice.
        _lastDeliveryUs.reset();
    }
    add(_calls, stage, 1);
}

// The caller must take start from nowUs before the call. Failed calls also add their time and can
// open a gap.
void ThumbnailCycle::endCall(const QString& stage, qint64 start, bool failed) {
    if (failed) add(_errors, stage, 1);
    add(_wallUs, stage, nowUs() - start);
    if (stage == QLatin1String("plain_bridge") || stage == QLatin1String("encrypted_bridge"))
        _lastDeliveryUs = nowUs();
}

void ThumbnailCycle::callback(const std::function<void()>& fn) {
    const QString stage = QStringLiteral("callback");
    const qint64 start = nowUs();
    add(_calls, stage, 1);
    // Time is recorded on both paths. An empty fn throws std::bad_function_call, which counts as
    // an error like any other.
    try {
        fn();
    } catch (...) {
        add(_errors, stage, 1);
        add(_wallUs, stage, nowUs() - start);
        throw;
    }
    add(_wallUs, stage, nowUs() - start);
}

void ThumbnailCycle::countRow(const QString& row) { add(_persistRows, row, 1); }

// An unset cancelledOrStale is written as null, distinct from false.
void ThumbnailCycle::finish(std::optional<bool> cancelledOrStale, bool escapedError) {
    try {
        // QJsonObject sorts its keys; the receipt keeps insertion order, so it is written by hand.
        auto ordered = [](const Counts& counts) {
            QStringList parts;
            for (const auto& [k, v] : counts) {
                // A one-member object loses its braces: {"plain_bridge":3} becomes
                // "plain_bridge":3, with the name escaped by Qt.
                parts << QString::fromUtf8(QJsonDocument(QJsonObject{{k, v}}).toJson(QJsonDocument::Compact))
                             .mid(1)
                             .chopped(1);
            }
            return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
        };
        Counts successful;
        for (const auto& [stage, calls] : _calls) {
            // A stage with no entry in _errors keeps 0, so 5 calls with 1 error give 4 and 5 calls
            // without errors give 5.
            qint64 errors = 0;
            for (const auto& [k, v] : _errors)
                if (k == stage) errors = v;
            successful.append({stage, calls - errors});
        }
        auto str = [](const QString& s) {
            return QString::fromUtf8(QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact))
                .mid(1)
                .chopped(1);
        };
        QStringList members;
        members << QStringLiteral("\"receipt\":") + str(QStringLiteral("velmora_thumbnail_cycle_v2"))
                << QStringLiteral("\"requested\":") + QString::number(requested)
                << QStringLiteral("\"returned_rows\":") + QString::number(returnedRows)
                << QStringLiteral("\"generated_jpegs\":") + QString::number(generatedJpegs)
                << QStringLiteral("\"calls\":") + ordered(_calls)
                << QStringLiteral("\"errors\":") + ordered(_errors)
                << QStringLiteral("\"successful_returns\":") + ordered(successful)
                << QStringLiteral("\"persist_rows\":") + ordered(_persistRows)
                << QStringLiteral("\"wall_us\":") + ordered(_wallUs)
                << QStringLiteral("\"next_submit_gaps\":") + QString::number(nextSubmitGaps)
                << QStringLiteral("\"delivery_to_next_submit_us\":") + QString::number(deliveryToNextSubmitUs)
                << QStringLiteral("\"elapsed_us\":") + QString::number(nowUs())
                << QStringLiteral("\"cancelled_or_stale\":") +
                       (cancelledOrStale ? QString::fromLatin1(*cancelledOrStale ? "true" : "false")
                                         : QStringLiteral("null"))
                << QStringLiteral("\"escaped_error\":") + QString::fromLatin1(escapedError ? "true" : "false")
                << QStringLiteral("\"scope\":") +
                       str(QStringLiteral(
                           "application awaits of core calls and application callbacks on Windows; not "
                           "core readiness, processor time or storage durability"));
        if (_writer) _writer(QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}'));
    } catch (...) {
    }
}

ThumbnailCycleObservation::ThumbnailCycleObservation(bool enabled, ThumbnailCycle::LineWriter writer)
    : _enabled(enabled), _writer(std::move(writer)) {}

ThumbnailCycleObservation& ThumbnailCycleObservation::local() {
    // The environment is read once, on the first call; later changes have no effect.
    static ThumbnailCycleObservation observation(qgetenv("VELMORA_THUMBNAIL_DIAGNOSTICS") == "1",
                                                 writeStdoutLine);
    return observation;
}

std::shared_ptr<ThumbnailCycle> ThumbnailCycleObservation::begin(qint64 requested) {
    // Null means switched off or limit reached, so callers must test the result. The limit covers
    // all cycles started, as finish does not lower _begun.
    if (!_enabled || _begun >= kMaxCycles) return nullptr;
    ++_begun;
    return std::make_shared<ThumbnailCycle>(requested, _writer);
}
