#pragma once
#include "velmora_version.h"

// Values that some wrappers always send; the contract table names them.
namespace core_api {

// The application's version and build number, as the core's diagnostics record them.
inline constexpr const char* kAppBuildString = velmora::kBuildString;

}  // namespace core_api
