#pragma once

#include "core_bridge/core_exceptions.h"

// An encrypted-clip assessment that did not complete; the scoped scan recognises it by its type.
class ScopedAssessmentPending : public StateError {
  public:
    ScopedAssessmentPending() : StateError(QStringLiteral("Scoped assessment remains pending")) {}
};
