#pragma once
#include <QString>
#include <memory>

#include "core_bridge/core_exceptions.h"

// An opened shared library. The platform part (dlopen or LoadLibrary) sits in
// dynamic_library_posix.cpp / dynamic_library_windows.cpp.
class DynamicLibrary {
  public:
    // Throws ArgumentError with the system's loading error.
    static std::shared_ptr<DynamicLibrary> open(const QString& nameOrPath);
    ~DynamicLibrary();

    // Throws ArgumentError whose text contains "Failed to lookup symbol".
    void* lookupAddress(const char* symbol) const;

    template <class Fn>
    Fn lookup(const char* symbol) const {
        return reinterpret_cast<Fn>(lookupAddress(symbol));
    }

    // The platform's file name of a library called `baseName`.
    static QString platformFileName(const QString& baseName);

  private:
    explicit DynamicLibrary(void* handle) : _handle(handle) {}
    void* _handle;
};

// Platform stack trace for diagnostics text.
QString currentStackTrace();
