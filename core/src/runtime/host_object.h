#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quintrel_core_abi.h"

// Builders of the host message objects that carry every reply. A tree built here
// is freed with freeHostObject once the host has taken (copied) it.
namespace quintrel::wire {

qn_host_object* encodeNull();
qn_host_object* encodeBool(bool value);
qn_host_object* encodeInt32(int32_t value);
qn_host_object* encodeInt64(int64_t value);
qn_host_object* encodeDouble(double value);
qn_host_object* encodeText(const std::string& value);
// The text with every byte that is not part of valid UTF-8, and every NUL, as U+FFFD: what an
// error text quotes (a path, a name) may be neither.
std::string validUtf8(std::string_view text);
// Bytes travel as external typed data: the host copies them and releases our buffer.
qn_host_object* encodeBytes(const std::vector<uint8_t>& value);
qn_host_object* encodeU64List(const std::vector<uint64_t>& value);
qn_host_object* encodeArray(std::vector<qn_host_object*> values);

template <class T, class F>
qn_host_object* encodeOptional(const std::optional<T>& value, F&& encode) {
    return value ? encode(*value) : encodeNull();
}

template <class T, class F>
qn_host_object* encodeList(const std::vector<T>& values, F&& encode) {
    std::vector<qn_host_object*> items;
    items.reserve(values.size());
    for (const auto& v : values) items.push_back(encode(v));
    return encodeArray(std::move(items));
}

void freeHostObject(qn_host_object* object);

}  // namespace quintrel::wire
