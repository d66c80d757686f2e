// A core library that answers an interface hash other than the application's.
#include "contract_hash.h"

extern "C" __attribute__((visibility("default"))) int32_t core_get_content_hash(void) {
    return kCoreContentHash == 7 ? 8 : 7;
}
