/*
 * Hands raw-device calls to two shared instances, RawSessions for sessions, waits and visits and
 * ContentProofs for proof scopes. A session is named by project id and session key, so ending it
 * or cancelling its start takes both, while a wait is looked up by project id alone.
 */
#include "core_ops.h"
#include "devices/content_proofs.h"
#include "devices/raw_sessions.h"

namespace quintrel::ops {

namespace {
devices::RawSessions& sessions() { return devices::RawSessions::instance(); }
}  // namespace

rec::RawDeviceSessionStatus beginRawDeviceSession(const std::string& projectId, const std::string& devicePath,
                                                  const std::string& sessionKey) {
    return sessions().begin(projectId, devicePath, sessionKey);
}

bool endRawDeviceSession(const std::string& projectId, const std::string& sessionKey) {
    return sessions().end(projectId, sessionKey);
}

bool cancelRawDeviceSessionStart(const std::string& projectId, const std::string& sessionKey) {
    return sessions().cancelStart(projectId, sessionKey);
}

std::optional<rec::RawDeviceWait> rawDeviceWait(const std::string& projectId) {
    return sessions().wait(projectId);
}

bool cancelRawDeviceWait(const std::string& projectId) { return sessions().cancelWait(projectId); }

int64_t getScopedRawSourceGeneration(const std::string& projectId) {
    return sessions().sourceGeneration(projectId);
}

// The caller supplies the generation, which getScopedRawSourceGeneration reports for a project,
// and has to keep the visit id, since cancelScopedRawVisit asks for it.
rec::ScopedRawVisitAdmission admitScopedRawVisit(const std::string& projectId, const std::string& devicePath,
                                                 const std::string& visitId, int64_t generation) {
    return sessions().admit(projectId, devicePath, visitId, generation);
}

bool cancelScopedRawVisit(const std::string& projectId, const std::string& visitId) {
    return sessions().cancelVisit(projectId, visitId);
}

// The returned number, not the project id, is what endScopedContentProofScope takes, so the caller
// must keep it; progress is asked by project id.
uint64_t beginScopedContentProofScope(const std::string& projectId) {
    return devices::ContentProofs::instance().begin(projectId);
}

void endScopedContentProofScope(uint64_t proofScope) { devices::ContentProofs::instance().end(proofScope); }

std::vector<uint64_t> getScopedContentProofProgress(const std::string& projectId) {
    return devices::ContentProofs::instance().progress(projectId);
}

}  // namespace quintrel::ops
