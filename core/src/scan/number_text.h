#pragma once
#include <cstdint>
#include <string>

namespace quintrel::scan {

// 2160 as "2,160", as the reasons write counts.
inline std::string grouped(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace quintrel::scan
