/*
 * Represents a reply as a tagged value and offers the readers, adapters and comparison helpers
 * built on it. kind tells which member of a WireValue is meaningful; fromHostObject fills the tree
 * and the decode functions read it back. optionalOf and listOf wrap one decoder into another, so
 * the decoder of a nested result can be composed from small ones. The identity hashes use the same
 * pointer and size that sameIdentity compares, and the two must change together.
 */
#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "core_bridge/core_exceptions.h"
#include "quintrel_core_abi.h"

// Declared ahead because a WireValue can hold an array of its own type.
struct WireValue;
using WireArray = std::vector<WireValue>;

// bytes holds the raw elements and count their number, not the byte size: three QN_TD_FLOAT32
// elements have a count of 3 and 12 bytes.
struct WireTypedData {
    int elementType = QN_TD_UINT8;
    qint64 count = 0;
    QByteArray bytes;
};

// A reply value copied out of the core's message object.
struct WireValue {
    enum class Kind { null, boolean, integer, real, text, array, typedData };
    // The default makes a fresh WireValue null, which makeNull relies on.
    Kind kind = Kind::null;
    bool boolean = false;
    qint64 integer = 0;
    double real = 0;
    QString text;
    // The pointers are set only for the matching kind, so check kind before dereferencing one.
    std::shared_ptr<const WireArray> array;
    std::shared_ptr<const WireTypedData> typedData;

    static WireValue makeNull() { return {}; }
    static WireValue makeBool(bool v);
    static WireValue makeInt(qint64 v);
    static WireValue makeDouble(double v);
    static WireValue makeText(const QString& v);
    static WireValue makeArray(WireArray items);
    static WireValue makeTypedData(int elementType, qint64 count, QByteArray bytes);
};

namespace wire {

// Converts the core's message object; external typed data is released here.
WireValue fromHostObject(const qn_host_object* object);
QString toDebugString(const WireValue& value);

const WireArray& expectArray(const WireValue& value, qsizetype length);
const WireArray& expectAnyArray(const WireValue& value);
QString decodeText(const WireValue& value);
QByteArray decodeBytes(const WireValue& value);
bool decodeBool(const WireValue& value);
qint32 decodeI32(const WireValue& value);
quint32 decodeU32(const WireValue& value);
qint64 decodeInt(const WireValue& value);
quint64 decodeU64(const WireValue& value);
float decodeF32(const WireValue& value);
double decodeF64(const WireValue& value);
QList<quint64> decodeU64List(const WireValue& value);
inline void decodeUnit(const WireValue&) {}
int decodeEnumIndex(const WireValue& value, int count, const char* enumName);

template <class T, class F>
std::function<std::optional<T>(const WireValue&)> optionalOf(F decode) {
    // The decoder is captured by copy, so the returned function does not depend on the caller's
    // scope. Null means absent; other kinds go to the decoder, which may throw.
    return [decode](const WireValue& value) -> std::optional<T> {
        if (value.kind == WireValue::Kind::null) return std::nullopt;
        return decode(value);
    };
}

template <class T, class F>
std::function<QList<T>(const WireValue&)> listOf(F decode) {
    return [decode](const WireValue& value) {
        const WireArray& items = expectAnyArray(value);
        QList<T> out;
        out.reserve(static_cast<qsizetype>(items.size()));
        // One element that fails to decode throws out of the whole list; no partial list is
        // returned.
        for (const auto& item : items) out.push_back(decode(item));
        return out;
    };
}

// List and byte fields compare by identity, not by content.
template <class T>
bool sameIdentity(const QList<T>& a, const QList<T>& b) {
    // An unmodified copy shares its storage and counts as the same. A list built anew from equal
    // elements has another address and does not.
    return a.constData() == b.constData() && a.size() == b.size();
}
inline bool sameIdentity(const QByteArray& a, const QByteArray& b) {
    return a.constData() == b.constData() && a.size() == b.size();
}
template <class T>
bool sameIdentity(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sameIdentity(*a, *b);
}

// Hashes that agree with the comparisons above: values by content, lists and bytes
// by identity.
template <class T>
size_t hashValue(size_t seed, const T& value) noexcept {
    // Enums are hashed through their underlying integer, so an enum type needs no qHash of its
    // own.
    if constexpr (std::is_enum_v<T>) {
        return qHash(static_cast<std::underlying_type_t<T>>(value), seed);
    } else if constexpr (std::is_same_v<T, bool>) {
        return qHash(static_cast<int>(value), seed);
    } else {
        return qHash(value, seed);
    }
}
template <class T>
size_t hashValue(size_t seed, const std::optional<T>& value) noexcept {
    // An empty optional returns the seed unchanged, while a held value is hashed with a shifted
    // seed.
    return value ? hashValue(seed + 1, *value) : seed;
}
template <class T>
size_t hashIdentity(size_t seed, const QList<T>& value) noexcept {
    return qHashMulti(seed, reinterpret_cast<quintptr>(value.constData()), value.size());
}
inline size_t hashIdentity(size_t seed, const QByteArray& value) noexcept {
    return qHashMulti(seed, reinterpret_cast<quintptr>(value.constData()), value.size());
}
template <class T>
size_t hashIdentity(size_t seed, const std::optional<T>& value) noexcept {
    return value ? hashIdentity(seed + 1, *value) : seed;
}

}  // namespace wire
