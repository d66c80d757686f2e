// Child process for the start-up tests: one mode per run, result on stdout.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "contract_hash.h"
#include "core_api.h"
#include "core_bridge/core_lib.h"
#include "core_bridge/core_lib_binding.h"
#include "services/native_bridge/native_bridge.h"

namespace {

// On Linux this lists the files mapped into the process, so it shows whether the library is loaded
// without loading it. Where the list cannot be opened the answer is false.
bool coreMapped() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    return maps.readAll().contains("libquintrel_core");
}

void say(const QString& line) {
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    // Output to a pipe is buffered, so without the flush the lines already written would be lost
    // if the process crashed.
    std::fflush(stdout);
}

// Gives 0 when the mode ran through, 3 when an exception reached the outer handler, and 4 when a
// call before initialization succeeded.
QCoro::Task<int> run(QString mode) {
    try {
        if (mode == "before-init") {
            try {
                co_await core_api::getClipCount(core_api::ProjectId(QStringLiteral("p")));
                say("UNEXPECTED success");
                co_return 4;
            } catch (const StateError& e) {
                say("STATE " + e.message);
            }
            say(coreMapped() ? "MAPPED" : "NOT-MAPPED");
            co_return 0;
        }
        co_await NativeBridge::instance().initialize();
        say("OK " + CoreLib::instance().binding()->description());
        if (mode == "init-twice") {
            // Not awaited, so isReady() tells whether the second call finished at once or had to
            // wait.
            auto again = NativeBridge::instance().initialize();
            say(again.isReady() ? "SECOND-READY" : "SECOND-WAITED");
        } else if (mode == "missing-op") {
            // Calls twice to show that the failure repeats; the telemetry call after it shows
            // whether other operations still work.
            for (int i = 0; i < 2; ++i) {
                try {
                    co_await core_api::getClipCount(core_api::ProjectId(QStringLiteral("p")));
                    say("UNEXPECTED success");
                } catch (const std::exception& e) {
                    say(QStringLiteral("MISSING ") + e.what());
                }
            }
            const bool on = co_await core_api::telemetryEnabled();
            say(QStringLiteral("OTHER-OP %1").arg(on ? "true" : "false"));
        }
        co_return 0;
    } catch (const std::exception& e) {
        say(QStringLiteral("FAIL ") + e.what());
        co_return 3;
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("init");
    // Deferred until the event loop runs, because exit() has no effect before exec() and some
    // modes may finish without suspending.
    QTimer::singleShot(0, &app, [mode] {
        [](QString m) -> QCoro::Task<void> {
            const int code = co_await run(m);
            QCoreApplication::exit(code);
        }(mode);
    });
    return app.exec();
}
