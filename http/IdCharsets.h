// IdCharsets: the table of charset names and their code pages.
//
// A fixed list of the names and aliases of the IANA character-set registry, each with the
// Windows code page of that character set, or 0 where there is none. The first entry has
// an empty name. The table is constant: any thread may read it.
#ifndef GW_HTTP_IDCHARSETS_H_
#define GW_HTTP_IDCHARSETS_H_

#include <span>
#include <string_view>

namespace gw::http {

struct TIdCharsetEntry {
  std::string_view Name;
  int CodePage;
};

// Every entry, in the table's order.
[[nodiscard]] std::span<const TIdCharsetEntry> IdCharsetTable();

// The code page of the first entry whose name equals AName without regard to (ASCII)
// case; 0 when there is none. An empty name gives 0.
[[nodiscard]] int CharsetToCodePage(std::string_view AName);

}  // namespace gw::http

#endif  // GW_HTTP_IDCHARSETS_H_
