/*
 * Converts between TDateTime day counts and calendar parts and formats them as text. Now,
 * EncodeDateTime and DecodeDateTime all go through the two day-count helpers, which count days
 * from 1970-01-01, shifted by the day count of 1899-12-30. FormatDateTime and the difference
 * functions work on whole milliseconds that come from rounding in ToMilliseconds, so the same
 * value always gives the same text and the same differences.
 */
#include "common/cuDateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace gw::common {
namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to the civil date AYear-AMonth-ADay (proleptic Gregorian), after H. Hinnant.
std::int64_t DaysFromCivil(std::int64_t AYear, unsigned AMonth, unsigned ADay) {
  // The year is counted from March, which puts the leap day last. Traced for 1970-01-01: the year
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  AYear -= AMonth <= 2;
  const std::int64_t era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(AYear - era * 400);
  const unsigned doy = (153 * (AMonth + (AMonth > 2 ? -3 : 9)) + 2) / 5 + ADay - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t ADays, int& AYear, int& AMonth, int& ADay) {
  ADays += 719468;
  // For negative day counts, era is floored rather than truncated toward zero, so doe stays within
  // 0..146096.
  const std::int64_t era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(ADays - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  ADay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  AMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year, because the internal year runs from
  // March.
  AYear = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (AMonth <= 2));
}

// 1899-12-30 counted from 1970-01-01.
const std::int64_t kEpochOffsetDays = DaysFromCivil(1899, 12, 30);

// Milliseconds since 1899-12-30 00:00 of a date-time, rounded to the nearest millisecond.
std::int64_t ToMilliseconds(TDateTime AValue) {
  // Rounding absorbs floating-point error: 0.99999999999 days gives 86400000 ms, a whole day, not
  // 86399999.
  return static_cast<std::int64_t>(std::llround(AValue * static_cast<double>(kMsPerDay)));
}

void AppendPadded(std::string& AOut, int AValue, int AWidth) {
  std::string digits = std::to_string(AValue);
  // The number is never cut short: a year of 12345 keeps all five digits under "yyyy".
  if (static_cast<int>(digits.size()) < AWidth) AOut.append(AWidth - digits.size(), '0');
  AOut += digits;
}

}  // namespace

TDateTime Now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The seconds come from the same millisecond count as parts.Millisecond below, so both fields
  // describe one instant.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  TDateTimeParts parts;
  parts.Year = local.tm_year + 1900;
  parts.Month = local.tm_mon + 1;
  parts.Day = local.tm_mday;
  parts.Hour = local.tm_hour;
  parts.Minute = local.tm_min;
  parts.Second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second stays in its minute
  parts.Millisecond = static_cast<int>(ms % 1000);
  return EncodeDateTime(parts);
}

TDateTime EncodeDateTime(const TDateTimeParts& AParts) {
  const std::int64_t days = DaysFromCivil(AParts.Year, static_cast<unsigned>(AParts.Month),
                                          static_cast<unsigned>(AParts.Day)) -
                            kEpochOffsetDays;
  const std::int64_t ms =
      ((AParts.Hour * 60LL + AParts.Minute) * 60 + AParts.Second) * 1000 + AParts.Millisecond;
  // The time of day is added even when the day count is negative: 1899-12-29 18:00 gives -1 + 0.75
  // = -0.25, which DecodeDateTime reads back.
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

TDateTimeParts DecodeDateTime(TDateTime AValue) {
  const std::int64_t total = ToMilliseconds(AValue);
  std::int64_t days = total / kMsPerDay;
  std::int64_t ms = total % kMsPerDay;
  // Division truncates toward zero, so a negative remainder is moved into the previous day. For
  // -0.25: total -21600000 gives days -1 and ms 64800000, that is 18:00.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  TDateTimeParts parts;
  CivilFromDays(days + kEpochOffsetDays, parts.Year, parts.Month, parts.Day);
  parts.Millisecond = static_cast<int>(ms % 1000);
  parts.Second = static_cast<int>(ms / 1000 % 60);
  parts.Minute = static_cast<int>(ms / 60000 % 60);
  parts.Hour = static_cast<int>(ms / 3600000);
  return parts;
}

std::string FormatDateTime(std::string_view APattern, TDateTime AValue) {
  const TDateTimeParts parts = DecodeDateTime(AValue);
  std::string out;
  out.reserve(APattern.size());
  for (std::size_t i = 0; i < APattern.size();) {
    const std::string_view rest = APattern.substr(i);
    // Tokens are matched in this order at each position. "yy" matches no token and is copied as it
    // is, and "mm" always means the month; the minute is "nn".
    if (rest.starts_with("yyyy")) {
      AppendPadded(out, parts.Year, 4);
      i += 4;
    } else if (rest.starts_with("zzz")) {
      AppendPadded(out, parts.Millisecond, 3);
      i += 3;
    } else if (rest.starts_with("mm")) {
      AppendPadded(out, parts.Month, 2);
      i += 2;
    } else if (rest.starts_with("dd")) {
      AppendPadded(out, parts.Day, 2);
      i += 2;
    } else if (rest.starts_with("hh")) {
      AppendPadded(out, parts.Hour, 2);
      i += 2;
    } else if (rest.starts_with("nn")) {
      AppendPadded(out, parts.Minute, 2);
      i += 2;
    } else if (rest.starts_with("ss")) {
      AppendPadded(out, parts.Second, 2);
      i += 2;
    } else {
      out += APattern[i++];
    }
  }
  return out;
}

std::int64_t MillisecondsBetween(TDateTime AFrom, TDateTime ATo) {
  return ToMilliseconds(ATo) - ToMilliseconds(AFrom);
}

std::int64_t SecondsBetween(TDateTime AFrom, TDateTime ATo) {
  // Truncation is toward zero: -1500 ms gives -1, not -2.
  return MillisecondsBetween(AFrom, ATo) / 1000;
}

}  // namespace gw::common
