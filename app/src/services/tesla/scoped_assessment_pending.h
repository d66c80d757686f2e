#pragma once

#include <exception>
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

// The pending assessment that a failure is, if it is one.
inline std::optional<ScopedAssessmentPending> scopedAssessmentPending(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ScopedAssessmentPending& pending) {
        return pending;
    } catch (...) {
        return std::nullopt;
    }
}
