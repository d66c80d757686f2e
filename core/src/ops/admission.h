#pragma once
#include <string>

#include "scan/scan_service.h"

namespace quintrel::ops {

// Registers a project job's call as it arrives, before it waits for a worker (contract ops
// marked admit=).
inline scan::Admission admitJob(const std::string& projectId) {
    return scan::ScanService::instance().admit(projectId);
}

}  // namespace quintrel::ops
