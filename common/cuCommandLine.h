// cuCommandLine: command-line texts built and split by the usual Windows rules.
//
// The gateway shows and sends command lines as one text (journal, log, the standing
// block's text) and starts programs with an argument vector. QuoteArgument puts one
// argument in double quotes so that SplitCommandLine gives it back intact, whatever
// quotes, blanks or backslashes it holds. All functions are pure and thread-safe.
#ifndef GW_COMMON_CUCOMMANDLINE_H_
#define GW_COMMON_CUCOMMANDLINE_H_

#include <string>
#include <string_view>

#include "common/cuText.h"

namespace gw::common {

// "\"" + AText + "\"" with a `"` inside written as `\"` and the backslashes directly
// before a `"` or before the closing quote doubled. A text without `"` and without a
// trailing backslash comes out as the plain quoted text: a\b c -> "a\b c".
[[nodiscard]] std::string QuoteArgument(std::string_view AText);

// Splits a command line into arguments:
// - blanks and tabs outside double quotes separate arguments;
// - a `"` not preceded by a backslash opens or closes a quoted part (its blanks are kept);
//   inside a quoted part, `""` gives one literal `"` and the part goes on;
// - 2n backslashes before a `"` give n backslashes, and the `"` acts as above;
//   2n+1 backslashes before a `"` give n backslashes and a literal `"`;
// - backslashes not followed by a `"` are copied as they are.
// A quoted part that is empty still makes an argument (`""` gives one empty argument);
// an unterminated quoted part runs to the end of the text. Every other byte, non-ASCII
// UTF-8 included, is copied unchanged.
[[nodiscard]] TStringList SplitCommandLine(std::string_view AText);

}  // namespace gw::common

#endif  // GW_COMMON_CUCOMMANDLINE_H_
