#include "core_bridge/core_lib_api_impl_platform.h"

#include <cstring>
#include <new>

namespace {
// An allocator answers null when the core is out of memory.
template <class T>
T* checked(T* buffer) {
    if (!buffer) throw std::bad_alloc();
    return buffer;
}
}  // namespace

wire_cst_list_prim_u_8_strict* CoreLibApiImplPlatform::encodeText(const QByteArray& utf8) {
    auto* buffer = checked(_wire.cst_new_list_prim_u_8_strict(static_cast<int32_t>(utf8.size())));
    if (!utf8.isEmpty()) std::memcpy(buffer->ptr, utf8.constData(), static_cast<size_t>(utf8.size()));
    return buffer;
}

wire_cst_list_prim_u_8_strict* CoreLibApiImplPlatform::encodeText(const QString& text) {
    return encodeText(text.toUtf8());
}

wire_cst_list_prim_u_8_strict* CoreLibApiImplPlatform::encodeOptionalText(
    const std::optional<QString>& text) {
    return text ? encodeText(*text) : nullptr;
}

wire_cst_list_prim_u_8_strict* CoreLibApiImplPlatform::encodeBytes(const QByteArray& bytes) {
    return encodeText(bytes);
}

wire_cst_list_String* CoreLibApiImplPlatform::encodeTextList(const QList<QString>& texts) {
    auto* list = checked(_wire.cst_new_list_String(static_cast<int32_t>(texts.size())));
    for (qsizetype i = 0; i < texts.size(); ++i) list->ptr[i] = encodeText(texts[i]);
    return list;
}

uint32_t* CoreLibApiImplPlatform::encodeBoxU32(const std::optional<quint32>& value) {
    return value ? checked(_wire.cst_new_box_autoadd_u_32(*value)) : nullptr;
}

int64_t* CoreLibApiImplPlatform::encodeBoxI64(const std::optional<qint64>& value) {
    return value ? checked(_wire.cst_new_box_autoadd_i_64(*value)) : nullptr;
}

float* CoreLibApiImplPlatform::encodeBoxF32(const std::optional<float>& value) {
    return value ? checked(_wire.cst_new_box_autoadd_f_32(*value)) : nullptr;
}
