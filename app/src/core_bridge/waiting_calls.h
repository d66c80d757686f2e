#pragma once

#include <cstddef>

// How many calls into the core still wait for their answer or its delivery (ReplyPorts::waitingCount),
// without the bridge's headers: tests let these end before they finish.
std::size_t coreCallsWaiting();
