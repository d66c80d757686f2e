/*
 * Turns the core's message objects into WireValue trees that own their data, and reads typed
 * results out of them. fromHostObject walks arrays recursively, copies text and bytes into Qt
 * containers, and gives external buffers back through their release callback whether or not the
 * conversion succeeds. The decode functions check the kind before they touch the matching member,
 * and throw WireDecodeError for a wrong kind or WireRangeError for a number that does not fit.
 * They do not convert between kinds: an integer is refused where a double is expected.
 */
#include "core_bridge/wire_value.h"

#include <cstring>
#include <limits>

WireValue WireValue::makeBool(bool v) {
    WireValue w;
    w.kind = Kind::boolean;
    w.boolean = v;
    return w;
}

WireValue WireValue::makeInt(qint64 v) {
    WireValue w;
    w.kind = Kind::integer;
    w.integer = v;
    return w;
}

WireValue WireValue::makeDouble(double v) {
    WireValue w;
    w.kind = Kind::real;
    w.real = v;
    return w;
}

WireValue WireValue::makeText(const QString& v) {
    WireValue w;
    w.kind = Kind::text;
    w.text = v;
    return w;
}

WireValue WireValue::makeArray(WireArray items) {
    WireValue w;
    w.kind = Kind::array;
    // The elements become immutable and shared, so copying a WireValue copies a pointer and not
    // the whole tree.
    w.array = std::make_shared<const WireArray>(std::move(items));
    return w;
}

WireValue WireValue::makeTypedData(int elementType, qint64 count, QByteArray bytes) {
    WireValue w;
    w.kind = Kind::typedData;
    w.typedData = std::make_shared<const WireTypedData>(WireTypedData{elementType, count, std::move(bytes)});
    return w;
}

namespace wire {
namespace {

// Bytes per element; 0 marks an unknown type id, which copyTypedData turns into an error.
int elementSize(int type) {
    switch (type) {
        case QN_TD_BYTE_DATA:
        case QN_TD_INT8:
        case QN_TD_UINT8:
            return 1;
        case QN_TD_INT16:
        case QN_TD_UINT16:
            return 2;
        case QN_TD_INT32:
        case QN_TD_UINT32:
        case QN_TD_FLOAT32:
            return 4;
        case QN_TD_INT64:
        case QN_TD_UINT64:
        case QN_TD_FLOAT64:
            return 8;
        default:
            return 0;
    }
}

WireValue copyTypedData(int type, int64_t count, const uint8_t* elements) {
    const int size = elementSize(type);
    if (size == 0) throw WireDecodeError(QStringLiteral("Can't read invalid typed data type %1").arg(type));
    if (count < 0) throw WireDecodeError(QStringLiteral("Can't read typed data of negative length"));
    // The address must be a multiple of the element size: 8-byte elements at 0x1004 leave a
    // remainder of 4 and are refused. With a count of 0 the pointer is never read, so it is not
    // checked.
    if (count > 0 && (reinterpret_cast<uintptr_t>(elements) % static_cast<uintptr_t>(size)) != 0)
        throw WireDecodeError(QStringLiteral("Unaligned typed data of type %1").arg(type));
    QByteArray bytes;
    // This QByteArray constructor makes a deep copy, so the core's buffer may be released
    // afterwards. Three 4-byte elements copy 12 bytes.
    if (count > 0)
        bytes = QByteArray(reinterpret_cast<const char*>(elements), static_cast<qsizetype>(count * size));
    return WireValue::makeTypedData(type, count, std::move(bytes));
}

const char* kindName(WireValue::Kind kind) {
    switch (kind) {
        case WireValue::Kind::null:
            return "null";
        case WireValue::Kind::boolean:
            return "bool";
        case WireValue::Kind::integer:
            return "int";
        case WireValue::Kind::real:
            return "double";
        case WireValue::Kind::text:
            return "String";
        case WireValue::Kind::array:
            return "List";
        case WireValue::Kind::typedData:
            return "TypedData";
    }
    return "?";
}

// Names the kind found and the type wanted: an integer given to decodeText reports type 'int' is
// not a subtype of type 'String'.
[[noreturn]] void typeMismatch(const WireValue& value, const char* expected) {
    throw WireDecodeError(QStringLiteral("type '%1' is not a subtype of type '%2'")
                              .arg(QLatin1String(kindName(value.kind)), QLatin1String(expected)));
}

// Releases the external typed data in a message that will not be converted, so that
// a failed conversion still hands every buffer back exactly once.
void releaseExternals(const qn_host_object* object) noexcept {
    // Must not throw, because it runs inside catch blocks and a destructor. Null objects and
    // buffers without a release callback are skipped.
    if (!object) return;
    if (object->type == QN_OBJ_ARRAY && object->value.as_array.values) {
        for (int64_t i = 0; i < object->value.as_array.length; ++i)
            releaseExternals(object->value.as_array.values[i]);
    } else if (object->type == QN_OBJ_EXTERNAL_TYPED_DATA && object->value.as_external_typed_data.release) {
        const auto& ext = object->value.as_external_typed_data;
        ext.release(static_cast<intptr_t>(ext.length), ext.cookie);
    }
}

}  // namespace

// On failure every external buffer in the object has been released.
WireValue fromHostObject(const qn_host_object* object) {
    if (!object) throw WireDecodeError(QStringLiteral("null message object"));
    switch (object->type) {
        case QN_OBJ_NULL:
            return WireValue::makeNull();
        case QN_OBJ_BOOL:
            return WireValue::makeBool(object->value.as_bool);
        case QN_OBJ_INT32:
            // Both integer widths end up as Kind::integer, so decoders need not know which one the
            // core sent.
            return WireValue::makeInt(object->value.as_int32);
        case QN_OBJ_INT64:
            return WireValue::makeInt(object->value.as_int64);
        case QN_OBJ_DOUBLE:
            return WireValue::makeDouble(object->value.as_double);
        case QN_OBJ_STRING:
            // A null string pointer is read as empty text and not as an error.
            return WireValue::makeText(
                QString::fromUtf8(object->value.as_string ? object->value.as_string : ""));
        case QN_OBJ_ARRAY: {
            const int64_t n = object->value.as_array.length;
            if (n < 0) throw WireDecodeError(QStringLiteral("Can't read array of negative length"));
            WireArray items;
            try {
                // A very large length can make reserve throw. No element has been converted yet,
                // so the whole array still has to be released.
                items.reserve(static_cast<size_t>(n));
            } catch (...) {
                releaseExternals(object);
                throw;
            }
            for (int64_t i = 0; i < n; ++i) {
                try {
                    // If element 2 of 5 fails, elements 0 and 1 were released during their own
                    // conversion and element 2 by its failing call. The loop below then releases 3
                    // and 4, so no buffer is released twice or left out.
                    items.push_back(fromHostObject(object->value.as_array.values[i]));
                } catch (...) {
                    for (int64_t rest = i + 1; rest < n; ++rest)
                        releaseExternals(object->value.as_array.values[rest]);
                    throw;
                }
            }
            return WireValue::makeArray(std::move(items));
        }
        case QN_OBJ_TYPED_DATA:
            return copyTypedData(object->value.as_typed_data.type, object->value.as_typed_data.length,
                                 object->value.as_typed_data.values);
        case QN_OBJ_EXTERNAL_TYPED_DATA: {
            // The guard is destroyed after the return value has been built, so the bytes are
            // copied before the buffer goes back. It also runs when copyTypedData throws.
            const struct ReleaseOnExit {
                const qn_host_object* object;
                ~ReleaseOnExit() { releaseExternals(object); }
            } releaseOnExit{object};
            const auto& ext = object->value.as_external_typed_data;
            return copyTypedData(ext.type, ext.length, ext.data);
        }
        default:
            throw WireDecodeError(QStringLiteral("Can't read invalid data type %1").arg(object->type));
    }
}

// Arrays are rendered recursively, so the integer 1 and a true give [1, true]. Text appears
// without quotes, and typed data shows its element count but not its content.
QString toDebugString(const WireValue& value) {
    switch (value.kind) {
        case WireValue::Kind::null:
            return QStringLiteral("null");
        case WireValue::Kind::boolean:
            return value.boolean ? QStringLiteral("true") : QStringLiteral("false");
        case WireValue::Kind::integer:
            return QString::number(value.integer);
        case WireValue::Kind::real:
            return QString::number(value.real);
        case WireValue::Kind::text:
            return value.text;
        case WireValue::Kind::array: {
            QStringList parts;
            for (const auto& item : *value.array) parts << toDebugString(item);
            return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
        }
        case WireValue::Kind::typedData:
            return QStringLiteral("TypedData(%1 elements)").arg(value.typedData->count);
    }
    return {};
}

// The reference points into the array that the value shares, so it must not be used after the last
// WireValue holding that array is gone.
const WireArray& expectAnyArray(const WireValue& value) {
    if (value.kind != WireValue::Kind::array) typeMismatch(value, "List<dynamic>");
    return *value.array;
}

// The length must match exactly; both missing and additional elements are an error.
const WireArray& expectArray(const WireValue& value, qsizetype length) {
    const WireArray& items = expectAnyArray(value);
    if (static_cast<qsizetype>(items.size()) != length)
        throw WireDecodeError(
            QStringLiteral("unexpected arr length: expect %1 but see %2").arg(length).arg(items.size()));
    return items;
}

QString decodeText(const WireValue& value) {
    if (value.kind != WireValue::Kind::text) typeMismatch(value, "String");
    return value.text;
}

QByteArray decodeBytes(const WireValue& value) {
    // Only unsigned 8-bit data passes; signed bytes and QN_TD_BYTE_DATA are refused although their
    // elements are also one byte wide.
    if (value.kind != WireValue::Kind::typedData || value.typedData->elementType != QN_TD_UINT8)
        typeMismatch(value, "Uint8List");
    // QByteArray is implicitly shared, so the result refers to the same storage as the value until
    // one of them is modified.
    return value.typedData->bytes;
}

bool decodeBool(const WireValue& value) {
    if (value.kind != WireValue::Kind::boolean) typeMismatch(value, "bool");
    return value.boolean;
}

qint64 decodeInt(const WireValue& value) {
    if (value.kind != WireValue::Kind::integer) typeMismatch(value, "int");
    return value.integer;
}

namespace {
template <class T>
T decodeInRange(const WireValue& value, const char* typeName) {
    // The check is done in 64 bits, before narrowing could wrap the number. For quint32, -1 fails
    // against the minimum 0 and 4294967296 fails against the maximum 4294967295. Both limits of T
    // must fit in qint64, so quint64 cannot use this template.
    const qint64 v = decodeInt(value);
    if (v < static_cast<qint64>(std::numeric_limits<T>::min()) ||
        v > static_cast<qint64>(std::numeric_limits<T>::max()))
        throw WireRangeError(
            QStringLiteral("RangeError (value): Invalid value: Not in inclusive range %1..%2: %3 (%4)")
                .arg(static_cast<qint64>(std::numeric_limits<T>::min()))
                .arg(static_cast<qint64>(std::numeric_limits<T>::max()))
                .arg(v)
                .arg(QLatin1String(typeName)));
    return static_cast<T>(v);
}
}  // namespace

qint32 decodeI32(const WireValue& value) { return decodeInRange<qint32>(value, "int32"); }
quint32 decodeU32(const WireValue& value) { return decodeInRange<quint32>(value, "uint32"); }
// Numbers above the signed maximum arrive as negative integers, and the cast restores them: -1
// becomes 18446744073709551615. There is no range check, since each 64-bit pattern is a valid
// result.
quint64 decodeU64(const WireValue& value) { return static_cast<quint64>(decodeInt(value)); }

double decodeF64(const WireValue& value) {
    if (value.kind != WireValue::Kind::real) typeMismatch(value, "double");
    return value.real;
}

// Reals are carried as double, so digits beyond float precision are rounded away without an error.
float decodeF32(const WireValue& value) { return static_cast<float>(decodeF64(value)); }

QList<quint64> decodeU64List(const WireValue& value) {
    if (value.kind != WireValue::Kind::typedData || value.typedData->elementType != QN_TD_UINT64)
        typeMismatch(value, "Uint64List");
    // The list is sized by element count, and copyTypedData has stored 8 bytes for each of them.
    // Copying with memcpy avoids reading the byte array through a quint64 pointer, which would
    // depend on its alignment.
    QList<quint64> out(static_cast<qsizetype>(value.typedData->count));
    if (!out.isEmpty())
        std::memcpy(out.data(), value.typedData->bytes.constData(), out.size() * sizeof(quint64));
    return out;
}

// count is the number of enum values, not the highest index: with a count of 3, the indexes 0 to 2
// pass and 3 throws. The check comes before the cast to int, so a large 64-bit index cannot wrap
// into range.
int decodeEnumIndex(const WireValue& value, int count, const char* enumName) {
    const qint64 index = decodeInt(value);
    if (index < 0 || index >= count)
        throw WireRangeError(
            QStringLiteral("RangeError (index): Invalid value: Not in inclusive range 0..%1: %2 (%3)")
                .arg(count - 1)
                .arg(index)
                .arg(QLatin1String(enumName)));
    return static_cast<int>(index);
}

}  // namespace wire
