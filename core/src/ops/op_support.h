#pragma once
#include <stdexcept>
#include <string>

namespace quintrel::ops {

// The answer of an operation this build does not carry out yet.
inline std::runtime_error notImplemented(const char* operation) {
    return std::runtime_error(std::string("not implemented: ") + operation);
}

}  // namespace quintrel::ops
