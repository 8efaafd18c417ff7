#pragma once
// Small readers of the service's JSON replies. A reply comes from outside:
// every number is checked against the range of the field it goes into
// before it is converted, so 1e20, -1, NaN or a text never become an
// undefined or wrapped value.
#include <QJsonValue>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

// The value's text as UTF-8; anything but a string gives "".
inline std::string JsonText(const QJsonValue& value) {
    return value.toString().toStdString();
}

// A JSON number as an integer of type T, the fraction dropped (towards zero);
// absent when the value is not a number, not finite, or outside T's range.
template <typename T>
std::optional<T> JsonInteger(const QJsonValue& value) {
    static_assert(std::is_integral_v<T>, "integer types only");
    if (!value.isDouble())
        return std::nullopt;
    const double whole = std::trunc(value.toDouble());
    if (!std::isfinite(whole))
        return std::nullopt;
    // Both limits are powers of two (or 0), so they are exact as doubles; the
    // upper one is the first value that does not fit.
    const double lowest = static_cast<double>(std::numeric_limits<T>::min());
    const double beyond = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (whole < lowest || whole >= beyond)
        return std::nullopt;
    return static_cast<T>(whole);
}

// The same with a fallback for an absent or unfit number.
template <typename T>
T JsonIntegerOr(const QJsonValue& value, T fallback) {
    return JsonInteger<T>(value).value_or(fallback);
}
