/*
 * Gives a visit's end one place to stop its background work. The defaults forward to the
 * thumbnail, classifier and raw-device services, and the provider wraps them in functions that
 * look the defaults up at call time.
 */
#include "providers/visit_cancellation.h"

#include "providers/ml_classifier_provider.h"
#include "services/clips/thumbnail_service.h"
#include "services/projects/scoped_raw_visit.h"

// Returns a reference to the one shared instance, so replacing a member changes what the
// provider's functions call from then on.
VisitCancellation& defaultVisitCancellation() {
    static VisitCancellation cancellation{[] { ThumbnailService::instance().cancelGeneration(); },
                                          [](const QString& id) { MlClassifierNotifier::cancelProject(id); },
                                          [](const QString& id) { RawDeviceSession::cancelPending(id); }};
    return cancellation;
}

const state::Provider<VisitCancellation> visitCancellationProvider(
    QStringLiteral("visitCancellation"), [](state::Ref&) {
        // Calls through, so that a service registered after the first read is still reached.
        return VisitCancellation{[] {
                                     // Calling an empty std::function throws, so a member that was
                                     // set to nothing is skipped.
                                     if (auto& f = defaultVisitCancellation().cancelThumbnailWork) f();
                                 },
                                 [](const QString& id) {
                                     if (auto& f = defaultVisitCancellation().cancelClassifierRun) f(id);
                                 },
                                 [](const QString& id) {
                                     if (auto& f = defaultVisitCancellation().cancelPendingRawDeviceStart)
                                         f(id);
                                 }};
    });
