#pragma once

#include <memory>

#include "async/clock.h"
#include "state/provider.h"

// The clock that timers and waits use; tests put a virtual one in.
extern const state::Provider<std::shared_ptr<async::Clock>> clockProvider;
