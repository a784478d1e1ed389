// cuDateTime: local wall-clock date-times and their text forms.
//
// TDateTime is the number of days since 1899-12-30 00:00 local time, with the time of
// day as the fraction; it is one 8-byte value, so a reader on another thread sees it
// whole when it is kept in a std::atomic<TDateTime>. All functions are thread-safe.
#ifndef GW_COMMON_CUDATETIME_H_
#define GW_COMMON_CUDATETIME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace gw::common {

using TDateTime = double;

struct TDateTimeParts {
  int Year = 1899, Month = 12, Day = 30;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// The local clock now, to the millisecond.
[[nodiscard]] TDateTime Now();

[[nodiscard]] TDateTime EncodeDateTime(const TDateTimeParts& AParts);
[[nodiscard]] TDateTimeParts DecodeDateTime(TDateTime AValue);

// Formats AValue by a pattern of the tokens yyyy, mm, dd, hh, nn, ss and zzz (four-digit
// year, two-digit month, day, 24-hour hour, minute, second, three-digit milliseconds);
// every other character is copied. "yyyy.mm.dd;hh:nn:ss.zzz" gives 2023.09.28;14:05:07.042.
[[nodiscard]] std::string FormatDateTime(std::string_view APattern, TDateTime AValue);

// Whole milliseconds from AFrom to ATo (negative when ATo is earlier).
[[nodiscard]] std::int64_t MillisecondsBetween(TDateTime AFrom, TDateTime ATo);
// Whole seconds: the difference in whole milliseconds divided by 1000, truncated.
[[nodiscard]] std::int64_t SecondsBetween(TDateTime AFrom, TDateTime ATo);

}  // namespace gw::common

#endif  // GW_COMMON_CUDATETIME_H_
