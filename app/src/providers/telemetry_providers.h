#pragma once

#include <memory>

#include "services/diagnostics/telemetry_sink.h"
#include "state/future_provider.h"
#include "state/provider.h"

// The application's sink; the point where a test or another build puts in its own.
extern const state::Provider<std::shared_ptr<TelemetrySink>> telemetrySinkProvider;

// Whether usage statistics are on / the usage-statistics question was answered; false on any failure.
// Computed once and again only after an invalidate.
extern const state::FutureProvider<bool> telemetryEnabledProvider;
extern const state::FutureProvider<bool> analyticsChoiceMadeProvider;
