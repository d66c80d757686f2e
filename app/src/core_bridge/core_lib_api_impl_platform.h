#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "core_lib_wire.h"
#include "core_records.h"

// Argument encoders: each buffer is allocated by the core and then belongs to it.
class CoreLibApiImplPlatform {
  public:
    explicit CoreLibApiImplPlatform(CoreLibWire& wire) : _wire(wire) {}

    wire_cst_list_prim_u_8_strict* encodeText(const QString& text);
    wire_cst_list_prim_u_8_strict* encodeText(const QByteArray& utf8);
    wire_cst_list_prim_u_8_strict* encodeOptionalText(const std::optional<QString>& text);
    wire_cst_list_prim_u_8_strict* encodeBytes(const QByteArray& bytes);
    wire_cst_list_String* encodeTextList(const QList<QString>& texts);
    uint32_t* encodeBoxU32(const std::optional<quint32>& value);
    int64_t* encodeBoxI64(const std::optional<qint64>& value);
    float* encodeBoxF32(const std::optional<float>& value);

    wire_cst_list_batch_thumbnail_request* encodeBatchThumbnailRequestList(
        const QList<core_bridge::BatchThumbnailRequest>& records);
    wire_cst_list_thumbnail_persist_request* encodeThumbnailPersistRequestList(
        const QList<core_bridge::ThumbnailPersistRequest>& records);
    wire_cst_list_batch_recovery_clip* encodeBatchRecoveryClipList(
        const QList<core_bridge::BatchRecoveryClip>& records);

  private:
    CoreLibWire& _wire;
};
