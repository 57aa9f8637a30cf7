/*
 * Formats time points in local time through localtime_r and strftime, calendar fields directly
 * through snprintf, and numbers through std::to_chars with its own decimal comma and digit
 * grouping, so the output never depends on the process locale.
 */
#include "SwedishFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace SwedishFormat {
namespace {
std::tm localParts(Clock::time_point t) {
    const std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}
std::string format(Clock::time_point t, const char* fmt) {
    const std::tm tm = localParts(t);
    char buf[64];
    // strftime returns 0 when the text does not fit, which gives an empty string; 64 bytes hold
    // every format used here.
    const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}
} // namespace

std::string Date(Clock::time_point t) {
    return format(t, "%Y-%m-%d");
}
std::string Time(Clock::time_point t) {
    return format(t, "%H:%M:%S");
}
std::string DateTime(Clock::time_point t) {
    return format(t, "%Y-%m-%d %H:%M:%S");
}

std::string Date(int year, int month, int day) {
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    // A negative count from snprintf, an encoding error, gives an empty string.
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Time(int hour, int minute, int second) {
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Number(double value, int decimals, bool thousands) {
    // std::to_chars ignores the process locale (a Swedish one would put its own comma in "%f").
    char buf[400]; // room for the largest double with 20 decimals
    // Formats the magnitude only; the sign is added back at the end, after the zero check.
    const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::fixed,
                                      std::clamp(decimals, 0, 20));
    std::string digits(buf, result.ptr), frac;
    if (auto dot = digits.find('.'); dot != std::string::npos) {
        frac = digits.substr(dot + 1);
        digits.resize(dot);
    }
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A blank goes before each digit that has a multiple of three digits after it: 1234567.891
        // with 2 decimals gives 1 234 567,89.
        if (thousands && i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ' ';
        grouped += digits[i];
    }
    // No minus sign on a value that rounds to zero.
    const bool zero = digits.find_first_not_of('0') == std::string::npos &&
                      frac.find_first_not_of('0') == std::string::npos;
    // -0.004 with 2 decimals formats as 0.00, so it gives 0,00 without a sign.
    const bool negative = value < 0 && !zero;
    return (negative ? "-" : "") + grouped + (frac.empty() ? "" : "," + frac);
}
} // namespace SwedishFormat
