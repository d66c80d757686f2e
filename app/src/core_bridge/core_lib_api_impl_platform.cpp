/*
 * Encodes Qt values into buffers that the core allocates, each wrapped in a CoreArgument that
 * frees it unless it is released. A null answer from an allocator becomes std::bad_alloc, whereas
 * an absent optional deliberately becomes a null buffer, which keeps "no value" distinct from an
 * empty text or a zero.
 */
#include "core_bridge/core_lib_api_impl_platform.h"

#include <cstring>
#include <new>

namespace {
// An allocator answers null when the core is out of memory.
template <class T>
CoreArgument<T> checked(CoreLibWire& wire, T* buffer) {
    if (!buffer) throw std::bad_alloc();
    return CoreArgument<T>(wire, buffer);
}
}  // namespace

CoreArgument<wire_cst_list_prim_u_8_strict> CoreLibApiImplPlatform::encodeText(const QByteArray& utf8) {
    // The size counts UTF-8 bytes with no terminator: "né" takes 3, not 2.
    auto buffer = checked(_wire, _wire.cst_new_list_prim_u_8_strict(static_cast<int32_t>(utf8.size())));
    // An empty text still gets a buffer, but nothing is copied, so its ptr is never touched.
    if (!utf8.isEmpty()) std::memcpy(buffer->ptr, utf8.constData(), static_cast<size_t>(utf8.size()));
    return buffer;
}

CoreArgument<wire_cst_list_prim_u_8_strict> CoreLibApiImplPlatform::encodeText(const QString& text) {
    return encodeText(text.toUtf8());
}

CoreArgument<wire_cst_list_prim_u_8_strict> CoreLibApiImplPlatform::encodeOptionalText(
    const std::optional<QString>& text) {
    if (!text) return CoreArgument<wire_cst_list_prim_u_8_strict>(_wire, nullptr);
    return encodeText(*text);
}

CoreArgument<wire_cst_list_prim_u_8_strict> CoreLibApiImplPlatform::encodeBytes(const QByteArray& bytes) {
    return encodeText(bytes);
}

CoreArgument<wire_cst_list_String> CoreLibApiImplPlatform::encodeTextList(const QList<QString>& texts) {
    auto list = checked(_wire, _wire.cst_new_list_String(static_cast<int32_t>(texts.size())));
    // release() hands each text over to the list. Without it the temporary owner would free the
    // text at the end of the statement and leave a dangling pointer in the list.
    for (qsizetype i = 0; i < texts.size(); ++i) list->ptr[i] = encodeText(texts[i]).release();
    return list;
}

CoreArgument<uint32_t> CoreLibApiImplPlatform::encodeBoxU32(const std::optional<quint32>& value) {
    if (!value) return CoreArgument<uint32_t>(_wire, nullptr);
    return checked(_wire, _wire.cst_new_box_autoadd_u_32(*value));
}

CoreArgument<int64_t> CoreLibApiImplPlatform::encodeBoxI64(const std::optional<qint64>& value) {
    if (!value) return CoreArgument<int64_t>(_wire, nullptr);
    return checked(_wire, _wire.cst_new_box_autoadd_i_64(*value));
}

CoreArgument<float> CoreLibApiImplPlatform::encodeBoxF32(const std::optional<float>& value) {
    if (!value) return CoreArgument<float>(_wire, nullptr);
    return checked(_wire, _wire.cst_new_box_autoadd_f_32(*value));
}
