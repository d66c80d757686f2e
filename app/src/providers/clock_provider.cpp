/*
 * Hands out the system clock as a shared provider value.
 */
#include "providers/clock_provider.h"

const state::Provider<std::shared_ptr<async::Clock>> clockProvider(QStringLiteral("clock"), [](state::Ref&) {
    return async::Clock::system();
});
