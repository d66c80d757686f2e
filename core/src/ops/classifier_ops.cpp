#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

std::string nextMlRunId() {
    throw notImplemented("nextMlRunId");
}

void startMlClassification(const std::string& /*projectId*/, const std::string& /*runId*/) {
    throw notImplemented("startMlClassification");
}

rec::MlClassificationProgress getMlClassificationProgress(const std::string& /*projectId*/) {
    throw notImplemented("getMlClassificationProgress");
}

bool cancelMlClassification(const std::string& /*projectId*/, const std::string& /*runId*/) {
    throw notImplemented("cancelMlClassification");
}

rec::MlClassificationStats getMlClassificationStats(const std::string& /*projectId*/) {
    throw notImplemented("getMlClassificationStats");
}

}  // namespace quintrel::ops
