#pragma once

#include <QString>

// The English texts of the keys the scan progress mapping uses, as the catalogue words them.
struct EnglishScanMessages {
    QString processingPreparingScan() const { return QStringLiteral("Preparing scan..."); }
    QString processingPipelineFinding() const { return QStringLiteral("Finding clips"); }
    QString scanStagePreparing() const { return QStringLiteral("Reading the drive's folders…"); }
    QString homeScanningSignatures() const { return QStringLiteral("Scanning for MP4 file signatures..."); }
    QString scanStageFilenames() const { return QStringLiteral("Matching recovered filenames…"); }
    QString homeCheckingDeleted() const { return QStringLiteral("Checking for deleted video files..."); }
    QString scanStageClassifying() const { return QStringLiteral("Identifying cameras…"); }
    QString scanStagePlanningDeleted() const { return QStringLiteral("Planning deleted-video layouts"); }
    QString scanStageEvaluatingDeleted() const { return QStringLiteral("Evaluating deleted-video layouts"); }
    QString scanStageSalvaging() const { return QStringLiteral("Validating and salvaging playable footage"); }
    QString scanStageIndexing() const { return QStringLiteral("Preparing continuation index (clusters)"); }
    QString scanStageEvaluatingContinuation() const {
        return QStringLiteral("Evaluating continuation joins");
    }
    QString scanStageContinuation() const { return QStringLiteral("Finalizing continuation decisions"); }
    QString scanStageOrphanDirectory() const { return QStringLiteral("Searching disk for filenames"); }
    QString scanStageOrphanUtf16() const { return QStringLiteral("Searching disk for UTF-16 names"); }
    QString scanStageMatchingNames() const {
        return QStringLiteral("Matching recovered filenames (timezone scores and clips)");
    }
    QString scanStageApplyingNames() const { return QStringLiteral("Applying recovered names (rows)"); }
    QString scanStageInferring() const { return QStringLiteral("Preparing camera labels (rows)"); }
    QString scanStageLoading() const { return QStringLiteral("Loading project clips"); }
    QString scanStageWork(const QString& stage, const QString& done, const QString& total) const {
        return stage + QStringLiteral(": ") + done + QStringLiteral(" / ") + total;
    }
    QString homeMessageWithElapsed(const QString& message, const QString& elapsed) const {
        return message + QStringLiteral(" [") + elapsed + QStringLiteral(" elapsed]");
    }
    QString homeActivityScanned(const QString& scanned, const QString& total, const QString& rate) const {
        return QStringLiteral("Scanned: ") + scanned + QStringLiteral(" / ") + total + QStringLiteral(" @ ") +
               rate + QStringLiteral("/s");
    }
    QString homeActivityElapsedLine(const QString& elapsed) const {
        return QStringLiteral("Elapsed: ") + elapsed;
    }
    QString processingPipelineChecking() const { return QStringLiteral("Checking and recovering footage"); }
    QString processingPipelinePreparing() const { return QStringLiteral("Preparing clips and keys"); }
    QString processingPipelineFinishing() const { return QStringLiteral("Previews and final checks"); }
    QString processingDeletedValidationProgress(qint64 done, qint64 total) const {
        return QStringLiteral("Candidates checked: %1 of %2").arg(done).arg(total);
    }
    QString scanStagePreviews() const { return QStringLiteral("Making clip previews…"); }
};
