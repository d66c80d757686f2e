/*
 * Provides the telemetry sink and two yes/no flags read from it. Both flags go through askSink,
 * which picks the question by its argument and turns a thrown error into false, so a watcher gets
 * an answer and not an error.
 */
#include "providers/telemetry_providers.h"

const state::Provider<std::shared_ptr<TelemetrySink>> telemetrySinkProvider(
    QStringLiteral("telemetrySink"), [](state::Ref&) -> std::shared_ptr<TelemetrySink> {
        // Made at the first read and then shared: computing the provider again, or in another
        // container, gives the same sink.
        static const auto sink = std::make_shared<CoreTelemetrySink>();
        return sink;
    });

namespace {

// Takes the sink by value, so the coroutine keeps it alive across the wait.
QCoro::Task<bool> askSink(std::shared_ptr<TelemetrySink> sink, bool choice) {
    try {
        // Not a conditional over two awaits: GCC 12 runs both arms of one.
        if (choice) {
            auto made = sink->isChoiceMade();
            co_return co_await made;
        }
        auto enabled = sink->isEnabled();
        co_return co_await enabled;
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
