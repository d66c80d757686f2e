#include "services/drives/elevation.h"

#ifdef Q_OS_WIN
#include <shellapi.h>
#include <windows.h>

// The shell's elevation prompt starts the file; a refusal answers ERROR_CANCELLED.
QCoro::Task<int> runElevationCommand(ProcessCommand command) {
    const std::wstring file = command.program.toStdWString();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) co_return 0;
    co_return static_cast<int>(GetLastError());
}

bool deviceReadable(const QString&) { return false; }

// The elevated instance runs as the same user there: nothing to hand back.
std::optional<InvokingUser> elevationInvokingUser() { return std::nullopt; }
void handFoldersBackTo(const InvokingUser&, const QStringList&, const QString&) {}
#endif
