#include "SwedishFormat.h"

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
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Time(int hour, int minute, int second) {
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Number(double value, int decimals, bool thousands) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*f", decimals < 0 ? 0 : decimals, std::fabs(value));
    std::string digits(buf), frac;
    if (auto dot = digits.find('.'); dot != std::string::npos) {
        frac = digits.substr(dot + 1);
        digits.resize(dot);
    }
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (thousands && i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ' ';
        grouped += digits[i];
    }
    const bool negative = value < 0 && std::strtod(buf, nullptr) != 0.0;
    return (negative ? "-" : "") + grouped + (frac.empty() ? "" : "," + frac);
}
} // namespace SwedishFormat
