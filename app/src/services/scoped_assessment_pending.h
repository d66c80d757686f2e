#pragma once

#include <optional>

#include "core_bridge/core_exceptions.h"

// An encrypted-clip assessment that did not complete; the scoped scan recognises it by its type.
class ScopedAssessmentPending : public StateError {
  public:
    ScopedAssessmentPending() : StateError(QStringLiteral("Scoped assessment remains pending")) {}
    // Told instead of the plain pending notice when the run knows why it stopped.
    explicit ScopedAssessmentPending(const QString& text) : ScopedAssessmentPending() { notice = text; }

    std::optional<QString> notice;
};
