// The Swedish regional formats, whatever the process locale is: yyyy-MM-dd, HH:mm:ss,
// a decimal comma and a blank as the thousands separator.
#pragma once

#include <chrono>
#include <string>

namespace SwedishFormat {
using Clock = std::chrono::system_clock;

std::string Date(Clock::time_point t);     // 2026-12-17
std::string Time(Clock::time_point t);     // 04:06:40
std::string DateTime(Clock::time_point t); // 2026-12-17 04:06:40
// The same texts of calendar fields taken as they are, with no time zone applied (a stored local time
// such as 02:30 on the night clocks go forward stays 02:30).
std::string Date(int year, int month, int day);
std::string Time(int hour, int minute, int second);
// A number with the given decimals, a decimal comma and, when thousands is true, blank-separated groups.
std::string Number(double value, int decimals, bool thousands = true);
} // namespace SwedishFormat
