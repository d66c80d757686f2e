/*
 * Defines the move-only owner of a core-allocated argument buffer and the encoders that fill such
 * buffers from application values. An encoder returns an owner; the caller passes release() to the
 * operation that takes the buffer, or the owner's destructor frees it if the call is never made.
 * An owner keeps a pointer to its wire object, so that object must outlive it.
 */
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

#include "core_lib_wire.h"
#include "core_records.h"

// An argument buffer of the core's, released through the core unless it is handed to an operation.
template <class T>
class CoreArgument {
  public:
    CoreArgument(CoreLibWire& wire, T* buffer) noexcept : _wire(&wire), _buffer(buffer) {}
    // Empties the source, so a single owner is left to free the buffer. Declaring the move
    // operations also removes the implicit copies, which would free it twice.
    CoreArgument(CoreArgument&& other) noexcept
        : _wire(other._wire), _buffer(std::exchange(other._buffer, nullptr)) {}
    CoreArgument& operator=(CoreArgument&& other) noexcept {
        if (this != &other) {
            // The old buffer has to be freed through its own wire, so this comes before _wire is
            // replaced.
            reset();
            _wire = other._wire;
            _buffer = std::exchange(other._buffer, nullptr);
        }
        return *this;
    }
    ~CoreArgument() { reset(); }

    T* get() const noexcept { return _buffer; }
    // Not for a null buffer, which is what an absent optional gives; test with operator bool
    // first.
    T* operator->() const noexcept { return _buffer; }
    explicit operator bool() const noexcept { return _buffer != nullptr; }
    // The operation the buffer is passed to frees it.
    [[nodiscard]] T* release() noexcept { return std::exchange(_buffer, nullptr); }

  private:
    void reset() noexcept {
        // The pointer is cleared as it is handed to cst_free, so a second reset does nothing.
        if (_buffer) _wire->cst_free(std::exchange(_buffer, nullptr));
    }

    CoreLibWire* _wire;
    T* _buffer;
};

// Argument encoders: a buffer allocated by the core, owned here until it is sent.
class CoreLibApiImplPlatform {
  public:
    explicit CoreLibApiImplPlatform(CoreLibWire& wire) : _wire(wire) {}

    CoreArgument<wire_cst_list_prim_u_8_strict> encodeText(const QString& text);
    CoreArgument<wire_cst_list_prim_u_8_strict> encodeText(const QByteArray& utf8);
    CoreArgument<wire_cst_list_prim_u_8_strict> encodeOptionalText(const std::optional<QString>& text);
    // Raw bytes share the wire type of text and are copied unchanged.
    CoreArgument<wire_cst_list_prim_u_8_strict> encodeBytes(const QByteArray& bytes);
    CoreArgument<wire_cst_list_String> encodeTextList(const QList<QString>& texts);
    CoreArgument<uint32_t> encodeBoxU32(const std::optional<quint32>& value);
    CoreArgument<int64_t> encodeBoxI64(const std::optional<qint64>& value);
    CoreArgument<float> encodeBoxF32(const std::optional<float>& value);

    CoreArgument<wire_cst_list_batch_thumbnail_request> encodeBatchThumbnailRequestList(
        const QList<core_bridge::BatchThumbnailRequest>& records);
    CoreArgument<wire_cst_list_thumbnail_persist_request> encodeThumbnailPersistRequestList(
        const QList<core_bridge::ThumbnailPersistRequest>& records);
    CoreArgument<wire_cst_list_batch_recovery_clip> encodeBatchRecoveryClipList(
        const QList<core_bridge::BatchRecoveryClip>& records);

  private:
    CoreLibWire& _wire;
};
