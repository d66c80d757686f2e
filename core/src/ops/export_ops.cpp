/*
 * Carries out exports inside operations that the host opens and closes by id. beginExportOperation
 * has to come first: the batch, sidecar and decrypt exports each fetch the operation's cancel flag
 * through openOperation, which throws when there is none, and hand that flag to the exporter. The
 * registry also carries state from one step to the next, since recoverClipsBatch notes the renamed
 * clips there and the sidecar export reads them back under the same id.
 */
#include <stdexcept>

#include "core_ops.h"
#include "export/batch_export.h"
#include "export/destination_check.h"
#include "export/export_operation_registry.h"
#include "keys/encrypted_work.h"

namespace quintrel::ops {

namespace {

// An export writes only under an operation the host began and has not ended.
media::CancelFlag openOperation(const std::string& operationId) {
    auto flag = exporting::ExportOperationRegistry::instance().openFlag(operationId);
    // Each caller asks for the flag before it calls the exporter, so for an operation that is not
    // open the export does not start.
    if (!flag) throw std::runtime_error("Export operation is not open: " + operationId);
    return *flag;
}

}  // namespace

void beginExportOperation(const std::string& operationId) {
    exporting::ExportOperationRegistry::instance().begin(operationId);
}

bool cancelExportOperation(const std::string& operationId) {
    return exporting::ExportOperationRegistry::instance().cancel(operationId);
}

void endExportOperation(const std::string& operationId) {
    exporting::ExportOperationRegistry::instance().end(operationId);
}

// The selection ids name every clip of the export; each clip's own name settles its output name
// here, so they are not needed.
rec::BatchRecoveryResult recoverClipsBatch(const std::string& imagePath,
                                           const std::vector<rec::BatchRecoveryClip>& clips,
                                           const std::string& destinationFolder, const std::string& projectId,
                                           const std::string& operationId,
                                           const std::vector<std::string>& /*selectionIds*/) {
    std::vector<exporting::BatchClip> batch;
    batch.reserve(clips.size());
    for (const auto& c : clips)
        batch.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
    const auto cancel = openOperation(operationId);
    const auto result = exporting::BatchExport::run(projectId, imagePath, batch, destinationFolder, cancel);
    std::vector<std::string> renamed;
    // A clip counts as renamed only if it was saved and uniqueFilename is set; a row that was not
    // saved is left out.
    for (const auto& row : result.rows)
        if (row.saved() && row.uniqueFilename) renamed.push_back(row.clipId);
    // Has to happen before the sidecar export, which asks the registry for this list by operation
    // id.
    exporting::ExportOperationRegistry::instance().noteRenamed(operationId, renamed);
    rec::BatchRecoveryResult out;
    // The totals are taken from the exporter's result as they are, not counted again from the
    // rows.
    out.saved = result.saved;
    out.failed = result.failed;
    out.skipped = result.skipped;
    for (const auto& row : result.rows) {
        const std::string outcome = exporting::outcomeText(row.outcome);
        out.rows.push_back({row.uniqueFilename, row.clipId, row.writtenName, outcome});
        // A failure is a row neither saved nor skipped, so with one saved, one skipped and one
        // failed clip out.rows has three entries and out.failures one. The failure lists the
        // wanted name, not the written one, and the outcome text stands in when the row has no
        // error of its own.
        if (!row.saved() && !row.skipped)
            out.failures.push_back({row.clipId, row.wantedName, row.error.value_or(outcome)});
    }
    return out;
}

uint32_t recoverSelectedEventSidecarsChecked(const std::string& projectId, const std::string& imagePath,
                                             const std::string& destinationFolder,
                                             const std::vector<std::string>& clipIds,
                                             const std::string& operationId) {
    const auto cancel = openOperation(operationId);
    return exporting::BatchExport::sidecars(
        projectId, imagePath, destinationFolder, clipIds, cancel,
        exporting::ExportOperationRegistry::instance().renamed(operationId));
}

bool exportDestinationOnSource(const std::string& sourcePath, const std::string& destinationFolder) {
    // Needs no open operation, so the host can ask before it begins one.
    return exporting::destinationOnSource(sourcePath, destinationFolder);
}

rec::BatchDecryptResult decryptClipsWithProgress(const std::optional<std::string>& accessToken,
                                                 const std::string& projectId,
                                                 const std::vector<std::string>& clipIds,
                                                 const std::string& imagePath,
                                                 const std::string& destinationFolder,
                                                 const std::string& operationId,
                                                 const std::vector<std::string>& /*selectionIds*/) {
    const auto cancel = openOperation(operationId);
    // getDecryptExportProgress looks up progress by project and operation id, so the host has to
    // ask with the same two ids it gave here.
    return keys::EncryptedWork::decryptAndExport(accessToken, projectId, clipIds, imagePath,
                                                 destinationFolder, operationId, cancel);
}

std::optional<rec::DecryptExportProgress> getDecryptExportProgress(const std::string& projectId,
                                                                   const std::string& operationId) {
    return keys::EncryptedWork::exportProgress(projectId, operationId);
}

}  // namespace quintrel::ops
