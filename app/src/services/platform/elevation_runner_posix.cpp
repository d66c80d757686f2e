/*
 * Hands elevation commands to runCommandToEnd on platforms other than Windows.
 */
#include "services/elevation.h"

#ifndef Q_OS_WIN
QCoro::Task<int> runCommandToEnd(ProcessCommand command);

QCoro::Task<int> runElevationCommand(ProcessCommand command) {
    co_return co_await runCommandToEnd(std::move(command));
}
#endif
