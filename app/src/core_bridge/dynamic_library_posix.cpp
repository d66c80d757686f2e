/*
 * Loads shared libraries and finds their symbols through dlopen and dlsym, turning failures into
 * ArgumentError, and supplies the file naming and stack trace for these platforms. The handle is
 * never closed, so function addresses taken from a library stay valid after its DynamicLibrary
 * object is gone.
 */
#include "core_bridge/dynamic_library.h"

#ifndef _WIN32
#include <dlfcn.h>
#include <execinfo.h>

#include <QStringList>

std::shared_ptr<DynamicLibrary> DynamicLibrary::open(const QString& nameOrPath) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols out of later loads.
    void* handle = dlopen(nameOrPath.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw ArgumentError(QStringLiteral("Failed to load dynamic library '%1': %2")
                                .arg(nameOrPath, QString::fromLocal8Bit(why ? why : "unknown error")));
    }
    return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

// The library stays loaded until the process ends.
DynamicLibrary::~DynamicLibrary() = default;

void* DynamicLibrary::lookupAddress(const char* symbol) const {
    // Clears any older error, so that the dlerror() below reports this lookup.
    dlerror();
    void* address = dlsym(_handle, symbol);
    if (!address) {
        const char* why = dlerror();
        throw ArgumentError(QStringLiteral("Failed to lookup symbol '%1': %2")
                                .arg(QLatin1String(symbol), QString::fromLocal8Bit(why ? why : "not found")));
    }
    return address;
}

QString DynamicLibrary::platformFileName(const QString& baseName) {
#ifdef __APPLE__
    return QStringLiteral("lib") + baseName + QStringLiteral(".dylib");
#else
    return QStringLiteral("lib") + baseName + QStringLiteral(".so");
#endif
}

QString currentStackTrace() {
    void* frames[48];
    const int n = backtrace(frames, 48);
    char** symbols = backtrace_symbols(frames, n);
    QStringList lines;
    // backtrace_symbols() may return null, which gives an empty trace. The strings live in its
    // single block, so one free() releases them.
    for (int i = 0; i < n && symbols; ++i) lines << QString::fromLocal8Bit(symbols[i]);
    free(symbols);
    return lines.join(QLatin1Char('\n'));
}
#endif
