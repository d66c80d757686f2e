// The core's own enumerations travel as the wire's indices: a reordering of either
// side fails the build here.
#include "core_records.h"
#include "scan/discovery_engine.h"
#include "scan/scan_service.h"
#include "store/clip_record.h"

namespace quintrel::rec {

static_assert(sameOrderAsScanStage<scan::Stage>());
static_assert(sameOrderAsCameraPosition<store::CameraPosition>());
static_assert(sameOrderAsMetadataTrustState<scan::TrustState>());

}  // namespace quintrel::rec
