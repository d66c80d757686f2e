#pragma once

#include <QList>
#include <concepts>
#include <optional>
#include <type_traits>

namespace state {

// Set for types whose == compares an identity (an id) rather than the whole value;
// a new value of such a type always counts as a change.
template <typename T>
inline constexpr bool kEqualityByIdentity = false;

namespace detail {

template <typename T>
struct IsQList : std::false_type {};
template <typename E>
struct IsQList<QList<E>> : std::true_type {};

}  // namespace detail

// Set for list types that share their rows like a QList: a change is any list that is not the very same
// (isSharedWith).
template <typename T>
inline constexpr bool kSharedList = detail::IsQList<T>::value;

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

// Whether listeners hear of a new value. A list that is not the very same list is a
// change: its elements may compare equal by id while their contents differ.
template <typename T>
bool valueChanged(const T& previous, const T& next) {
    if constexpr (kSharedList<T>) {
        return !previous.isSharedWith(next);
    } else if constexpr (IsOptional<T>::value) {
        if (previous.has_value() != next.has_value()) return true;
        return previous.has_value() && valueChanged(*previous, *next);
    } else if constexpr (kEqualityByIdentity<T>) {
        return true;
    } else if constexpr (std::equality_comparable<T>) {
        return !(previous == next);
    } else {
        return true;
    }
}

}  // namespace detail
}  // namespace state
