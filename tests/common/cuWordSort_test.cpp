#include "common/cuWordSort.h"

#include <gtest/gtest.h>

#include <string_view>

namespace gw::common {
namespace {

TEST(CompareWordSortTest, LocaleLikeOrder) {
  const struct {
    std::string_view A, B;
    int Sign;
  } kCases[] = {
      {"a", "B", -1},
      {"A", "a", 0},
      {"stem.txt", "stem-20230928_153000.txt", -1},  // punctuation before digits
      {"20230928_101010123-20230928_153000.txt", "20230928_101010124.txt", -1},  // "-" ignored
      {"stem-20230928_153000.txt", "stem-20230928_153001.txt", -1},
      {"1.txt", "a.txt", -1},  // digits before letters
      {"_x", "0x", -1},
      {"~", "0", -1},
      {"10", "9", -1},  // character by character, not by value
      {"abc", "abcd", -1},
      {"", "", 0},
      {"", "a", -1},
      {"readme.TXT", "20230101.txt", 1},
      {"Ярослав", "ярослав", 0},
      {"z", "а", -1},  // Latin before Cyrillic
      {"Ёж", "ёж", 0},
      {"/var/log/b.txt", "/var/log/A.txt", 1},
  };
  for (const auto& c : kCases) {
    const int ab = CompareWordSort(c.A, c.B), ba = CompareWordSort(c.B, c.A);
    EXPECT_EQ(c.Sign, (ab > 0) - (ab < 0)) << c.A << " vs " << c.B;
    EXPECT_EQ(-c.Sign, (ba > 0) - (ba < 0)) << c.B << " vs " << c.A;
  }
  // Texts equal but for hyphens are still ordered, one way only.
  const int ab = CompareWordSort("a-b", "ab"), ba = CompareWordSort("ab", "a-b");
  EXPECT_NE(0, ab);
  EXPECT_EQ((ab > 0) - (ab < 0), -((ba > 0) - (ba < 0)));
}

}  // namespace
}  // namespace gw::common
