#pragma once

#include <exception>

#include "core_bridge/core_exceptions.h"

// An encrypted-clip assessment that did not complete; the scoped scan recognises it by its type.
class ScopedAssessmentPending : public StateError {
  public:
    ScopedAssessmentPending() : StateError(QStringLiteral("Scoped assessment remains pending")) {}
};

inline bool isScopedAssessmentPending(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ScopedAssessmentPending&) {
        return true;
    } catch (...) {
        return false;
    }
}
