/*
 * Copies argument buffers into owned C++ values and frees the struct and its array before
 * returning, so a pointer is dead once taken. Required arguments throw on null, while optional
 * texts and lists treat null as absent or empty.
 */
#include "runtime/wire_args.h"

#include <filesystem>
#include <stdexcept>

namespace quintrel::wire {

// A zero or negative length still allocates one zeroed byte, so ptr points at real storage while
// len says 0.
wire_cst_list_prim_u_8_strict* newBytes(int32_t length) {
    auto* list = new wire_cst_list_prim_u_8_strict;
    const int32_t n = length > 0 ? length : 0;
    list->ptr = new uint8_t[n > 0 ? n : 1]();
    list->len = n;
    return list;
}

std::vector<uint8_t> takeBytes(wire_cst_list_prim_u_8_strict* bytes) {
    if (!bytes) throw std::runtime_error("missing byte argument");
    std::vector<uint8_t> out(bytes->ptr, bytes->ptr + (bytes->len > 0 ? bytes->len : 0));
    delete[] bytes->ptr;
    delete bytes;
    return out;
}

std::string takeText(wire_cst_list_prim_u_8_strict* text) {
    if (!text) throw std::runtime_error("missing text argument");
    std::string out(reinterpret_cast<const char*>(text->ptr),
                    static_cast<size_t>(text->len > 0 ? text->len : 0));
    delete[] text->ptr;
    delete text;
    return out;
}

// The buffer is freed by the plain takeText before the checks, so a refused text leaves nothing
// behind. Limits count bytes and are inclusive: a 256-byte project id passes, 257 bytes throws.
std::string takeText(wire_cst_list_prim_u_8_strict* text, TextKind kind) {
    std::string out = takeText(text);
    const bool id = kind == TextKind::projectId;
    const size_t limit = id ? kMaxProjectIdBytes : kMaxPathBytes;
    if (out.size() > limit)
        throw std::runtime_error(std::string(id ? "Invalid project id" : "Invalid path") + ": " +
                                 std::to_string(out.size()) + " bytes, at most " + std::to_string(limit) +
                                 " are accepted");
    if (!id) {
        // A path the C side would read up to its first NUL names another file than the one sent.
        if (out.find('\0') != std::string::npos)
            throw std::runtime_error("Invalid path: it holds a NUL byte");
        // A relative path would resolve against whatever folder the host process runs in.
        if (!out.empty() && !std::filesystem::path(out).is_absolute())
            throw std::runtime_error("Invalid path: " + out + " is not an absolute path");
    }
    return out;
}

// Null means not given; a buffer of length 0 yields an empty string instead.
std::optional<std::string> takeOptionalText(wire_cst_list_prim_u_8_strict* text) {
    if (!text) return std::nullopt;
    return takeText(text);
}

// A null element becomes an empty string, so later entries keep their positions.
std::vector<std::string> takeTextList(wire_cst_list_String* list) {
    std::vector<std::string> out;
    if (!list) return out;
    out.reserve(static_cast<size_t>(list->len > 0 ? list->len : 0));
    for (int32_t i = 0; i < list->len; ++i)
        out.push_back(list->ptr[i] ? takeText(list->ptr[i]) : std::string());
    delete[] list->ptr;
    delete list;
    return out;
}

}  // namespace quintrel::wire
