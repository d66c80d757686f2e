#pragma once

#include "state/provider_container.h"

namespace state {

// The application's one root container; views reach it without being handed it.
class ProviderScope {
  public:
    explicit ProviderScope(std::vector<Override> overrides = {});
    ~ProviderScope();
    ProviderScope(const ProviderScope&) = delete;
    ProviderScope& operator=(const ProviderScope&) = delete;

    ProviderContainer& container() { return _container; }

    static bool exists();
    // The container of the innermost live scope; throws StateError when there is none.
    static ProviderContainer& root();

  private:
    ProviderContainer _container;
    ProviderScope* _previous;
};

}  // namespace state
