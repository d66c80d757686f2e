#include "providers/telemetry_providers.h"

const state::Provider<std::shared_ptr<TelemetrySink>> telemetrySinkProvider(
    QStringLiteral("telemetrySink"), [](state::Ref&) -> std::shared_ptr<TelemetrySink> {
        static const auto sink = std::make_shared<CoreTelemetrySink>();
        return sink;
    });

namespace {

QCoro::Task<bool> askSink(std::shared_ptr<TelemetrySink> sink, bool choice) {
    try {
        co_return choice ? co_await sink->isChoiceMade() : co_await sink->isEnabled();
    } catch (...) {
    }
    co_return false;
}

}  // namespace

const state::FutureProvider<bool> telemetryEnabledProvider(QStringLiteral("telemetryEnabled"),
                                                           [](state::Ref ref) {
                                                               return askSink(ref.read(telemetrySinkProvider),
                                                                              false);
                                                           });

const state::FutureProvider<bool> analyticsChoiceMadeProvider(QStringLiteral("analyticsChoiceMade"),
                                                              [](state::Ref ref) {
                                                                  return askSink(
                                                                      ref.read(telemetrySinkProvider), true);
                                                              });
