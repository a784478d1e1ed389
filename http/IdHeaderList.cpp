/*
 * Finds, reads and rewrites named header lines. The reader and the setter both locate a name
 * through IdHeaderIndexOfName, so they always agree on which line a name refers to. Both treat the
 * lines right after it that start with a blank or tab as part of that header.
 */
#include "http/IdHeaderList.h"

namespace gw::http {
namespace {

bool IsContinuation(std::string_view ALine) {
  return !ALine.empty() && (ALine.front() == ' ' || ALine.front() == '\t');
}

}  // namespace

std::ptrdiff_t IdHeaderIndexOfName(const gw::common::TStringList& ALines, std::string_view AName) {
  for (std::size_t i = 0; i < ALines.size(); ++i) {
    const std::string_view line = ALines[i];
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && gw::common::SameTextAscii(line.substr(0, colon), AName))
      return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

std::string IdHeaderValue(const gw::common::TStringList& ALines, std::string_view AName) {
  const std::ptrdiff_t index = IdHeaderIndexOfName(ALines, AName);
  if (index < 0) return {};
  const std::string_view first = ALines[static_cast<std::size_t>(index)];
  // The find cannot miss here, since IdHeaderIndexOfName only matches lines that hold a ':'.
  // Example: "Accept:  a" followed by " b" gives "a b".
  std::string value(gw::common::TrimBlanks(first.substr(first.find(':') + 1)));
  for (std::size_t i = static_cast<std::size_t>(index) + 1;
       i < ALines.size() && IsContinuation(ALines[i]); ++i) {
    value += ' ';
    value += gw::common::TrimBlanks(ALines[i]);
  }
  return std::string(gw::common::TrimBlanks(value));
}

void IdHeaderSetValue(gw::common::TStringList& ALines, std::string_view AName,
                      std::string_view AValue) {
  std::string line(AName);
  line += ": ";
  line += AValue;
  const std::ptrdiff_t index = IdHeaderIndexOfName(ALines, AName);
  if (index < 0) {
    ALines.push_back(std::move(line));
    return;
  }
  // Example: setting X to 4 in "X: 1", " 2", "Y: 3" leaves "X: 4", "Y: 3".
  const auto at = ALines.begin() + index;
  *at = std::move(line);
  auto end = at + 1;
  while (end != ALines.end() && IsContinuation(*end)) ++end;
  ALines.erase(at + 1, end);
}

}  // namespace gw::http
