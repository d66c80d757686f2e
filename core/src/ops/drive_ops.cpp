#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

std::vector<rec::ExternalDrive> enumerateExternalDrives() {
    throw notImplemented("enumerateExternalDrives");
}

rec::ProcessElevation processElevation() {
    throw notImplemented("processElevation");
}

uint32_t prepareImageCreation() {
    throw notImplemented("prepareImageCreation");
}

bool runImageCreation(uint32_t /*creationId*/, const std::string& /*sourceId*/, const std::string& /*destinationPath*/) {
    throw notImplemented("runImageCreation");
}

bool cancelImageCreation(uint32_t /*creationId*/) {
    throw notImplemented("cancelImageCreation");
}

uint64_t imageCreationBytes(uint32_t /*creationId*/) {
    throw notImplemented("imageCreationBytes");
}

}  // namespace quintrel::ops
