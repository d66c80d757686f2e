/*
 * Declares the values a receipt can carry and the object that turns them into one line for a
 * supplied writer.
 */
#pragma once

#include <QString>
#include <functional>
#include <optional>

// Unset optionals are written as null, which keeps "not known" apart from 0 or false; the three
// flags read false unless set.
struct MlReceiptFields {
    std::optional<qint64> attempted;
    std::optional<qint64> total;
    std::optional<bool> done;
    bool cancelled = false;
    bool nativeError = false;
    bool statsError = false;
    std::optional<QString> reloadResult;
};

// One JSON line per camera-classifier event on standard output, when VELMORA_ML_DIAGNOSTICS is "1".
class MlDiagnosticReceipts {
  public:
    using LineWriter = std::function<void(const QString& line)>;
    static MlDiagnosticReceipts& local();
    // The writer gets the line without a newline; an empty writer is skipped.
    MlDiagnosticReceipts(bool enabled, LineWriter writer);

    using Fields = MlReceiptFields;
    // ("emit" is a Qt keyword.)
    void emitReceipt(const QString& event, qint64 generation, const QString& projectId,
                     const std::optional<QString>& runId, const QString& visitId, const Fields& fields = {});

    bool enabled() const { return _enabled; }
    qint64 processId() const { return _processId; }

  private:
    bool _enabled;
    qint64 _processId;
    LineWriter _writer;
};
