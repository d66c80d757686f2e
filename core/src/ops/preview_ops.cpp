#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

std::string beginApproximatePreview(const std::string& /*projectId*/, const std::string& /*clipId*/, const std::string& /*imagePath*/) {
    throw notImplemented("beginApproximatePreview");
}

rec::ApproximatePreviewResult runApproximatePreview(const std::string& /*handle*/) {
    throw notImplemented("runApproximatePreview");
}

bool cancelApproximatePreview(const std::string& /*handle*/) {
    throw notImplemented("cancelApproximatePreview");
}

std::string beginPlayableSection(const std::string& /*projectId*/, const std::string& /*clipId*/, const std::string& /*imagePath*/) {
    throw notImplemented("beginPlayableSection");
}

rec::PlayableSection runPlayableSection(const std::string& /*handle*/) {
    throw notImplemented("runPlayableSection");
}

bool cancelPlayableSection(const std::string& /*handle*/) {
    throw notImplemented("cancelPlayableSection");
}

}  // namespace quintrel::ops
