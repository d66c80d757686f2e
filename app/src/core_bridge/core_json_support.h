/*
 * Converts between JSON values and Qt lists, optionals and 64-bit integers, with the per-item
 * conversion supplied by the caller. Reading is lenient: a value of the wrong type gives an empty
 * list or 0, and the argument count check is the one helper that throws by itself.
 */
#pragma once
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <optional>

#include "core_bridge/core_exceptions.h"

namespace core_bridge {

template <class T, class F>
QJsonValue jsonList(const QList<T>& items, F&& convert) {
    QJsonArray out;
    for (const auto& item : items) out.append(convert(item));
    return out;
}

template <class T, class F>
std::optional<T> jsonOptional(const QJsonValue& value, F&& convert) {
    // A missing object key reads as undefined, so absent and null both give nullopt.
    if (value.isNull() || value.isUndefined()) return std::nullopt;
    return convert(value);
}

template <class T, class F>
QList<T> jsonToList(const QJsonValue& value, F&& convert) {
    QList<T> out;
    for (const auto& item : value.toArray()) out.push_back(convert(item));
    return out;
}

// Large integers may come as strings so that no precision is lost.
inline qint64 jsonInt(const QJsonValue& value) {
    // Numbers pass through a double, exact only up to 2^53: 9007199254740993 keeps its last digit
    // only as a string.
    return value.isString() ? value.toString().toLongLong() : static_cast<qint64>(value.toDouble());
}

inline quint64 jsonU64(const QJsonValue& value) {
    return value.isString() ? value.toString().toULongLong() : static_cast<quint64>(value.toDouble());
}

inline void requireArgumentCount(const QString& name, const QJsonArray& args, int count) {
    if (args.size() != count)
        throw ArgumentError(
            QStringLiteral("%1 takes %2 arguments, got %3").arg(name).arg(count).arg(args.size()));
}

}  // namespace core_bridge
