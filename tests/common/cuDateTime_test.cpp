/*
 * Checks the date-time value that counts days from 30 December 1899 with the time of day as its
 * fraction: the four stamp patterns used for logs and rotation, decoding back to the millisecond,
 * whole-second differences and a plausibility check of Now.
 */
#include "common/cuDateTime.h"

#include <gtest/gtest.h>

namespace gw::common {
namespace {

TEST(DateTimeTest, EpochIsDayZero) {
  EXPECT_DOUBLE_EQ(0.0, EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}));
  // 45197.5 is 45197 whole days after day zero plus half a day for noon.
  EXPECT_DOUBLE_EQ(45197.5, EncodeDateTime({2023, 9, 28, 12, 0, 0, 0}));
}

TEST(DateTimeTest, FormatsTheSystemPatterns) {
  const TDateTime value = EncodeDateTime({2023, 9, 28, 14, 5, 7, 42});
  const struct {
    const char* Pattern;
    const char* Expected;
  } kCases[] = {
      {"yyyy.mm.dd;hh:nn:ss.zzz", "2023.09.28;14:05:07.042"},  // log line
      {"yyyy.mm.dd hh:nn:ss.zzz", "2023.09.28 14:05:07.042"},  // journal line
      {"yyyymmdd_hhnnsszzz", "20230928_140507042"},            // log file stamp
      {"yyyymmdd_hhnnss", "20230928_140507"},                  // rotation stamp
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, FormatDateTime(c.Pattern, value)) << c.Pattern;
}

// The last millisecond of a day is the case most likely to round into the next second or day.
TEST(DateTimeTest, DecodeInvertsEncodeToTheMillisecond) {
  const TDateTimeParts parts{2026, 12, 31, 23, 59, 59, 999};
  const TDateTimeParts back = DecodeDateTime(EncodeDateTime(parts));
  EXPECT_EQ(2026, back.Year);
  EXPECT_EQ(12, back.Month);
  EXPECT_EQ(31, back.Day);
  EXPECT_EQ(23, back.Hour);
  EXPECT_EQ(59, back.Minute);
  EXPECT_EQ(59, back.Second);
  EXPECT_EQ(999, back.Millisecond);
}

// SecondsBetween drops the fraction: 1.999 s gives 1 and 0.999 s gives 0, while
// MillisecondsBetween keeps it as 1999.
TEST(DateTimeTest, SecondsAreWholeAndTruncated) {
  const TDateTime from = EncodeDateTime({2023, 9, 28, 10, 0, 0, 0});
  EXPECT_EQ(1, SecondsBetween(from, EncodeDateTime({2023, 9, 28, 10, 0, 1, 999})));
  EXPECT_EQ(0, SecondsBetween(from, EncodeDateTime({2023, 9, 28, 10, 0, 0, 999})));
  EXPECT_EQ(86400, SecondsBetween(from, EncodeDateTime({2023, 9, 29, 10, 0, 0, 0})));
  EXPECT_EQ(1999, MillisecondsBetween(from, EncodeDateTime({2023, 9, 28, 10, 0, 1, 999})));
}

// Only bounds are checked because the clock moves; the year floor fails on a machine whose clock
// is set before 2024.
TEST(DateTimeTest, NowIsTodayLocally) {
  const TDateTimeParts now = DecodeDateTime(Now());
  EXPECT_GE(now.Year, 2024);
  EXPECT_LT(now.Hour, 24);
}

}  // namespace
}  // namespace gw::common
