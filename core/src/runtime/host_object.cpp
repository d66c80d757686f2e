/*
 * Builds the tagged message objects posted to the host, and frees them. Each builder allocates a
 * zeroed object, sets its type tag and fills the matching union member, copying text, bytes and
 * numbers so that the caller's data may go away at once. An array takes over the objects put in
 * it, so one freeHostObject on the root releases the whole tree, picking by tag what to delete.
 */
#include "runtime/host_object.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace quintrel::wire {
namespace {

// The host may or may not call the release function (a refused post is never read),
// so the buffer remembers whether it was released.
struct ExternalBuffer {
    std::vector<uint8_t> bytes;
    bool released = false;
};

// Gives back only the bytes: the ExternalBuffer itself stays until freeHostObject deletes it, so
// its released flag can still be read and a second call does nothing. The swap frees the storage,
// which clear() need not do.
void releaseExternal(intptr_t, void* cookie) {
    auto* buffer = static_cast<ExternalBuffer*>(cookie);
    if (buffer && !buffer->released) {
        buffer->released = true;
        std::vector<uint8_t>().swap(buffer->bytes);
    }
}

qn_host_object* make(int32_t type) {
    auto* object = new qn_host_object;
    std::memset(object, 0, sizeof(*object));
    object->type = type;
    return object;
}

}  // namespace

// The build stops if a field or the pointer size changes these offsets.
static_assert(offsetof(qn_host_object, value) == 8);
static_assert(offsetof(qn_host_object, value.as_array.values) == 16);
static_assert(offsetof(qn_host_object, value.as_typed_data.values) == 24);
static_assert(offsetof(qn_host_object, value.as_external_typed_data.cookie) == 32);
static_assert(offsetof(qn_host_object, value.as_external_typed_data.release) == 40);

qn_host_object* encodeNull() { return make(QN_OBJ_NULL); }

qn_host_object* encodeBool(bool value) {
    auto* o = make(QN_OBJ_BOOL);
    o->value.as_bool = value;
    return o;
}

qn_host_object* encodeInt32(int32_t value) {
    auto* o = make(QN_OBJ_INT32);
    o->value.as_int32 = value;
    return o;
}

qn_host_object* encodeInt64(int64_t value) {
    auto* o = make(QN_OBJ_INT64);
    o->value.as_int64 = value;
    return o;
}

qn_host_object* encodeDouble(double value) {
    auto* o = make(QN_OBJ_DOUBLE);
    o->value.as_double = value;
    return o;
}

// Copies the bytes unchecked. The reader finds the end by the terminator, so a NUL inside the
// value would cut the text short; validUtf8 replaces those beforehand.
qn_host_object* encodeText(const std::string& value) {
    auto* o = make(QN_OBJ_STRING);
    char* text = new char[value.size() + 1];
    std::memcpy(text, value.data(), value.size());
    text[value.size()] = '\0';
    o->value.as_string = text;
    return o;
}

std::string validUtf8(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        const auto at = [&](size_t k) { return static_cast<unsigned char>(in[i + k]); };
        // Sequence length by lead byte. 0 marks bytes that cannot start one: continuation bytes,
        // 0xC0 and 0xC1 (overlong only) and those above 0xF4.
        const size_t n = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : (c >> 4) == 0xE        ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
        // The size test comes before any at(k), so a sequence cut off by the end of the text is
        // never read past it.
        bool ok = n > 0 && c != 0 && i + n <= in.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (at(k) & 0xC0) == 0x80;
        // Overlong forms, surrogates and code points past U+10FFFF.
        if (ok && n == 3) ok = !(c == 0xE0 && at(1) < 0xA0) && !(c == 0xED && at(1) >= 0xA0);
        // For example F4 90 80 80 would be U+110000, one past the last code point.
        if (ok && n == 4) ok = !(c == 0xF0 && at(1) < 0x90) && !(c == 0xF4 && at(1) >= 0x90);
        if (!ok) {
            out += kReplacement;
            // Moves on by one byte, not n, so a valid character after a broken one survives: E2 82
            // 41 gives two replacements, then "A".
            ++i;
            continue;
        }
        out.append(in.substr(i, n));
        i += n;
    }
    return out;
}

qn_host_object* encodeBytes(const std::vector<uint8_t>& value) {
    auto* o = make(QN_OBJ_EXTERNAL_TYPED_DATA);
    auto* buffer = new ExternalBuffer{value, false};
    o->value.as_external_typed_data.type = QN_TD_UINT8;
    o->value.as_external_typed_data.length = static_cast<int64_t>(buffer->bytes.size());
    o->value.as_external_typed_data.data = buffer->bytes.data();
    o->value.as_external_typed_data.cookie = buffer;
    o->value.as_external_typed_data.release = &releaseExternal;
    return o;
}

qn_host_object* encodeU64List(const std::vector<uint64_t>& value) {
    auto* o = make(QN_OBJ_TYPED_DATA);
    auto* elements = new uint64_t[value.empty() ? 1 : value.size()];
    if (!value.empty()) std::memcpy(elements, value.data(), value.size() * sizeof(uint64_t));
    o->value.as_typed_data.type = QN_TD_UINT64;
    o->value.as_typed_data.length = static_cast<int64_t>(value.size());
    o->value.as_typed_data.values = reinterpret_cast<uint8_t*>(elements);
    return o;
}

// The new object owns the values from here on: none may be freed separately or put in a second
// array.
qn_host_object* encodeArray(std::vector<qn_host_object*> values) {
    auto* o = make(QN_OBJ_ARRAY);
    auto** items = new qn_host_object*[values.empty() ? 1 : values.size()];
    for (size_t i = 0; i < values.size(); ++i) items[i] = values[i];
    o->value.as_array.length = static_cast<int64_t>(values.size());
    o->value.as_array.values = items;
    return o;
}

void freeHostObject(qn_host_object* object) {
    if (!object) return;
    switch (object->type) {
        case QN_OBJ_STRING:
            delete[] object->value.as_string;
            break;
        case QN_OBJ_ARRAY:
            for (int64_t i = 0; i < object->value.as_array.length; ++i)
                freeHostObject(object->value.as_array.values[i]);
            delete[] object->value.as_array.values;
            break;
        case QN_OBJ_TYPED_DATA:
            // Cast back to the type encodeU64List allocated, as delete[] requires.
            delete[] reinterpret_cast<uint64_t*>(object->value.as_typed_data.values);
            break;
        case QN_OBJ_EXTERNAL_TYPED_DATA:
            // Right whether or not the host released the buffer: the destructor frees bytes still
            // held.
            delete static_cast<ExternalBuffer*>(object->value.as_external_typed_data.cookie);
            break;
        default:
            break;
    }
    delete object;
}

}  // namespace quintrel::wire
