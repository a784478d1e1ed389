#include "common/cuCommandLine.h"

#include <cstddef>

namespace gw::common {

std::string QuoteArgument(std::string_view AText) {
  std::string result;
  result.reserve(AText.size() + 2);
  result += '"';
  std::size_t backslashes = 0;
  for (const char c : AText) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before the quote is doubled, and one more escapes the quote.
      result.append(2 * backslashes + 1, '\\');
    } else {
      result.append(backslashes, '\\');
    }
    backslashes = 0;
    result += c;
  }
  // Backslashes before the closing quote would escape it: double them.
  result.append(2 * backslashes, '\\');
  result += '"';
  return result;
}

TStringList SplitCommandLine(std::string_view AText) {
  TStringList result;
  std::string current;
  bool inArgument = false;  // an argument has begun (possibly empty, from "")
  bool quoted = false;
  std::size_t i = 0;
  while (i < AText.size()) {
    const char c = AText[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) {
        result.push_back(std::move(current));
        current.clear();
        inArgument = false;
      }
      ++i;
      continue;
    }
    inArgument = true;
    if (c == '\\') {
      std::size_t backslashes = 0;
      while (i < AText.size() && AText[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < AText.size() && AText[i] == '"') {
        current.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          current += '"';
          ++i;
        }
        // With an even count the quote is handled by the next round as a delimiter.
      } else {
        current.append(backslashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < AText.size() && AText[i + 1] == '"') {
        current += '"';  // "" inside a quoted part: a literal quote, still quoted
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current += c;
    ++i;
  }
  if (inArgument) result.push_back(std::move(current));
  return result;
}

}  // namespace gw::common
