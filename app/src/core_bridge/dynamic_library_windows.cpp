/*
 * Loads libraries and finds their symbols through the Win32 API, putting system error codes into
 * the ArgumentError text. The module handle is never freed, so addresses from lookupAddress()
 * outlive the DynamicLibrary object. Stack traces are not gathered here and come back empty.
 */
#include "core_bridge/dynamic_library.h"

#ifdef _WIN32
#include <windows.h>

std::shared_ptr<DynamicLibrary> DynamicLibrary::open(const QString& nameOrPath) {
    // The wide call takes the QString's UTF-16 directly, so no path character is lost in a local
    // code page.
    HMODULE handle = LoadLibraryW(reinterpret_cast<LPCWSTR>(nameOrPath.utf16()));
    if (!handle)
        throw ArgumentError(QStringLiteral("Failed to load dynamic library '%1': error code %2")
                                .arg(nameOrPath)
                                .arg(GetLastError()));
    return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary() = default;

void* DynamicLibrary::lookupAddress(const char* symbol) const {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(_handle), symbol);
    if (!address)
        throw ArgumentError(QStringLiteral("Failed to lookup symbol '%1': error code %2")
                                .arg(QLatin1String(symbol))
                                .arg(GetLastError()));
    return reinterpret_cast<void*>(address);
}

// No "lib" prefix, unlike the POSIX names: "demo" gives "demo.dll".
QString DynamicLibrary::platformFileName(const QString& baseName) { return baseName + ".dll"; }

QString currentStackTrace() { return {}; }
#endif
