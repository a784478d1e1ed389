// unDispatch: the pure steps of request dispatch.
//
// A request's parameter list becomes the reserved values (account, language, session,
// result separator) and the list of other parameters handed to an application; the
// reserved arguments every program gets first, the argument string shown in the log and
// the journal, the journal line and the parameters file's content are built here too.
// Nothing here touches a list, a lock or a process: TGateway::DispatchRequest drives these
// steps. Thread-safe.
#ifndef GW_GATEWAY_UNDISPATCH_H_
#define GW_GATEWAY_UNDISPATCH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "common/cuDateTime.h"
#include "common/cuText.h"

namespace gw::gateway {

// An argument string longer than this many UTF-16 code units goes through a parameters file.
inline constexpr std::size_t kMaxArgumentLength = 2000;

struct TRequestParams {
  std::string ResultSeparator = "|";  // put in place of every CR LF of the answer
  std::string Account;                // "db="
  std::string Lang;                   // "lang="
  std::string Session;                // "session="
  // The other parameters, in request order, each as the program gets it.
  gw::common::TStringList OtherParams;

  // The other parameters as one text: each quoted (QuoteArgument) and followed by a blank.
  [[nodiscard]] std::string ArgumentString() const;
  // Sum of (UTF-16 length + 3) over the other parameters, whatever quoting adds.
  [[nodiscard]] std::size_t ArgumentLength() const;
};

// "undefined" and "null" become empty; then "{BR}" becomes CR LF and "{QUOTE}" a double quote.
[[nodiscard]] std::string UnescapeParamValue(std::string_view AValue);

// Decodes every entry a second time (URL decoding with UTF-8), removes a doubled name
// ("db=db=main" is "db=main"), takes out the reserved parameters by their case-sensitive
// prefixes (a later one wins) and joins the others. Raises "Invalid characters in
// parameters" when a decoded parameter holds U+0000, which no program argument can carry.
[[nodiscard]] TRequestParams ParseRequestParams(const gw::common::TStringList& AParams);

// The file-name part of an executable path: the text after its last "/".
[[nodiscard]] std::string AppFileName(std::string_view AAppPath);

// "2023.09.28 14:30:05.123 report.exe "db=main" "a" "b" ": time, name, the non-empty
// reserved arguments quoted, then the argument string.
[[nodiscard]] std::string JournalLine(gw::common::TDateTime ATime, std::string_view AAppName,
                                      const TRequestParams& AParams);

// The parameters file: one line per parameter, each ended by CR LF, in code page
// ACodePage (UTF-8 with a byte-order mark for 65001).
[[nodiscard]] std::string ParamsFileContent(const gw::common::TStringList& AParams, int ACodePage);

// The arguments every program gets first, in this order: "db=" + AAccount, "lang=" +
// ALang, "session=" + ASession (empty values too).
[[nodiscard]] gw::common::TStringList ReservedArguments(std::string_view AAccount,
                                                        std::string_view ALang,
                                                        std::string_view ASession);

// The one parameter that names a parameters file in place of the other parameters:
// "CommandLineParamsFile=" + AFileName.
[[nodiscard]] std::string ParamsFileParameter(std::string_view AFileName);
// The same as the argument string: quoted, without a trailing blank.
[[nodiscard]] std::string ParamsFileArgument(std::string_view AFileName);

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNDISPATCH_H_
