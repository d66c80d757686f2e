#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quintrel_core_abi.h"

// Argument buffers: allocated by the core's allocators, filled by the host, and
// taken (copied and freed) here when an operation starts.
namespace quintrel::wire {

wire_cst_list_prim_u_8_strict* newBytes(int32_t length);

template <class List>
List* newList(int32_t length) {
    auto* list = new List;
    const int32_t n = length > 0 ? length : 0;
    using Element = std::remove_pointer_t<decltype(list->ptr)>;
    list->ptr = new Element[n > 0 ? n : 1]();
    list->len = n;
    return list;
}

template <class T>
T* newBox(T value) {
    return new T(value);
}

std::string takeText(wire_cst_list_prim_u_8_strict* text);

// Texts the contract bounds; a longer one is refused before any work starts, and so is a path
// holding a NUL byte or one that is not absolute (an empty path is left to the operation).
enum class TextKind { projectId, path };
constexpr size_t kMaxProjectIdBytes = 256;
constexpr size_t kMaxPathBytes = 32 * 1024;
std::string takeText(wire_cst_list_prim_u_8_strict* text, TextKind kind);
std::optional<std::string> takeOptionalText(wire_cst_list_prim_u_8_strict* text);
std::vector<uint8_t> takeBytes(wire_cst_list_prim_u_8_strict* bytes);
std::vector<std::string> takeTextList(wire_cst_list_String* list);

template <class T>
std::optional<T> takeBox(T* box) {
    if (!box) return std::nullopt;
    T value = *box;
    delete box;
    return value;
}

template <class List>
void freeRecordList(List* list) {
    if (!list) return;
    delete[] list->ptr;
    delete list;
}

}  // namespace quintrel::wire
