/*
 * Links live scopes through one file-local pointer: a constructor makes its scope current and the
 * destructor restores the one before, so scopes must end in reverse order.
 */
#include "state/provider_scope.h"

namespace state {

namespace {
ProviderScope* currentScope = nullptr;
}

ProviderScope::ProviderScope(std::vector<Override> overrides)
    : _container(std::move(overrides)), _previous(currentScope) {
    currentScope = this;
}

ProviderScope::~ProviderScope() { currentScope = _previous; }

bool ProviderScope::exists() { return currentScope != nullptr; }

ProviderContainer& ProviderScope::root() {
    if (!currentScope) throw StateError("no ProviderScope is alive");
    return currentScope->container();
}

}  // namespace state
