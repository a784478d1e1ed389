// IdHeaderList: lookups in a list of header lines.
//
// A header list is a gw::common::TStringList of lines "Name: value" in the order they were
// received or composed; a line that starts with a blank or a tab continues the line before
// it. The functions here are pure and thread-safe.
#ifndef GW_HTTP_IDHEADERLIST_H_
#define GW_HTTP_IDHEADERLIST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/cuText.h"

namespace gw::http {

// Index of the first line whose text before its first ':' equals AName without regard to
// (ASCII) case; -1 when there is none. A line without ':' has no name.
[[nodiscard]] std::ptrdiff_t IdHeaderIndexOfName(const gw::common::TStringList& ALines,
                                                 std::string_view AName);

// The value of the first line named AName: the text after its ':' with the continuation
// lines that follow appended after one blank (each part trimmed), trimmed at both ends.
// Empty when there is no such line.
[[nodiscard]] std::string IdHeaderValue(const gw::common::TStringList& ALines,
                                        std::string_view AName);

// Sets AName to AValue: replaces the first line of that name in place (dropping its
// continuation lines), or appends "AName: AValue".
void IdHeaderSetValue(gw::common::TStringList& ALines, std::string_view AName,
                      std::string_view AValue);

}  // namespace gw::http

#endif  // GW_HTTP_IDHEADERLIST_H_
