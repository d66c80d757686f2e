#include "providers/visit_cancellation.h"

VisitCancellation& defaultVisitCancellation() {
    static VisitCancellation cancellation{[] {}, [](const QString&) {}, [](const QString&) {}};
    return cancellation;
}

const state::Provider<VisitCancellation> visitCancellationProvider(
    QStringLiteral("visitCancellation"), [](state::Ref&) {
        // Calls through, so that a service registered after the first read is still reached.
        return VisitCancellation{[] {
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
