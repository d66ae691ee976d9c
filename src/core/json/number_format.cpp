/*
 * Turns a float or double into its shortest JSON number text through one shared template; the
 * format forms also name NaN, inf and -inf.
 */
#include "core/json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quarn::core::json {

namespace {

template <class F>
bool append_shortest(std::string& out, F value) {
    if (!std::isfinite(value)) return false;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    const std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    out.append(buf, n);
    // to_chars writes 50.0 as "50", which gets the suffix; "1e+30" has an exponent and stays.
    if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) out += ".0";
    return true;
}

}  // namespace

bool append_double(std::string& out, double value) {
    return append_shortest(out, value);
}
// Keeps float precision: 0.1f widened to double would print as 0.10000000149011612.
bool append_float(std::string& out, float value) {
    return append_shortest(out, value);
}

std::string format_double(double value) {
    std::string s;
    if (!append_double(s, value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return s;
}

std::string format_float(float value) {
    std::string s;
    if (!append_float(s, value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return s;
}

}  // namespace quarn::core::json
