/*
 * Passes drive listing, the elevation check and image creation on to the devices, platform and
 * imaging modules. Image creation is tied together by an id: prepareImageCreation hands it out,
 * and running, cancelling and reading the byte count all go to the same shared ImageCreations
 * instance with it, so prepare comes first.
 */
#include "core_ops.h"
#include "devices/drive_listing.h"
#include "imaging/image_creation.h"
#include "platform/block_device.h"

namespace quintrel::ops {

std::vector<rec::ExternalDrive> enumerateExternalDrives() { return devices::listExternalDrives(); }

rec::ProcessElevation processElevation() {
    return platform::processIsElevated() ? rec::ProcessElevation::elevated
                                         : rec::ProcessElevation::notElevated;
}

uint32_t prepareImageCreation() { return imaging::ImageCreations::instance().prepare(); }

bool runImageCreation(uint32_t creationId, const std::string& sourceId, const std::string& destinationPath) {
    return imaging::ImageCreations::instance().run(creationId, sourceId, destinationPath);
}

bool cancelImageCreation(uint32_t creationId) {
    return imaging::ImageCreations::instance().cancel(creationId);
}

uint64_t imageCreationBytes(uint32_t creationId) {
    return imaging::ImageCreations::instance().bytes(creationId);
}

}  // namespace quintrel::ops
