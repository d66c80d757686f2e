#pragma once
#include <QtGlobal>

// Values that some wrappers always send; the contract table names them.
namespace core_api {

// The application's version and build number, as the core's diagnostics record them.
inline constexpr char kAppBuildString[] = VELMORA_VERSION "+" QT_STRINGIFY(VELMORA_BUILD_NUMBER);

}  // namespace core_api
