/*
 * Checks the exception classes: the EOSError text built from an errno value, the file name and
 * line carried by GW_ASSERT, the trimming of trailing control characters and blanks from messages,
 * and the class names reported for this code's own and standard exceptions.
 */
#include "common/cuExceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>

namespace gw::common {
namespace {

TEST(ExceptionsTest, OSErrorCarriesCodeAndEnglishText) {
  const EOSError error(ENOENT);
  EXPECT_EQ(ENOENT, error.ErrorCode());
  // The code and the C library's English text are joined by CR LF on two lines; the expected text
  // takes ENOENT as 2.
  EXPECT_EQ("System Error.  Code: 2.\r\nNo such file or directory", error.Message());
  EXPECT_STREQ("EOSError", error.ClassName());
}

TEST(ExceptionsTest, AssertionNamesFileAndLineAndCanBeCaught) {
  int line = 0;
  try {
    // The expected line is taken from __LINE__, so the assertion must stay on the very next line.
    line = __LINE__ + 1;
    GW_ASSERT(1 + 1 == 3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ("Assertion failure (cuExceptions_test.cpp, line " + std::to_string(line) + ")",
              e.Message());
    EXPECT_EQ("EAssertionFailed", ExceptionClassName(e));
  }
  EXPECT_THROW(GW_ASSERT_MSG(false, "TLocalization"), EAssertionFailed);
}

// Only the end is trimmed; bytes below 0x20 such as NUL, 0x01 and 0x1F go with the blanks, while
// bytes from 0x80 up are kept.
TEST(ExceptionsTest, TrimMessageEndRemovesControlCharactersAndBlanksAtTheEnd) {
  const struct {
    std::string Input, Expected;
  } kCases[] = {
      {"bad value\r\n", "bad value"},
      {"bad value \t\r\n", "bad value"},
      {"  inside  kept", "  inside  kept"},
      {"System Error.  Code: 2.\r\nNo such file or directory\r\n",
       "System Error.  Code: 2.\r\nNo such file or directory"},
      {std::string("x\x01\0\x1F", 4), "x"},
      {"\r\n \t", ""},
      {"", ""},
      {"ends with !", "ends with !"},
      {"\xD0\x98", "\xD0\x98"},  // bytes of UTF-8 letters stay
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, TrimMessageEnd(c.Input)) << c.Input;
}

TEST(ExceptionsTest, ClassNamesAreReadable) {
  EXPECT_EQ("Exception", ExceptionClassName(Exception("x")));
  // std::bad_alloc gets a name of its own, while other standard exceptions report the base name
  // Exception.
  EXPECT_EQ("EOutOfMemory", ExceptionClassName(std::bad_alloc()));
  EXPECT_EQ("Exception", ExceptionClassName(std::runtime_error("x")));
}

}  // namespace
}  // namespace gw::common
