/*
 * Turns a request's parameter list into a TRequestParams and builds the texts derived from it.
 * ParseRequestParams fills the reserved fields and OtherParams. ArgumentString, ArgumentLength and
 * JournalLine then read those fields, and JournalLine relies on the order account, language,
 * session that ReservedArguments fixes. ParamsFileContent, ParamsFileParameter and
 * ParamsFileArgument build the parameters file and the single argument that names it.
 */
#include "gateway/unDispatch.h"

#include <array>
#include <utility>

#include "common/cuCodePage.h"
#include "common/cuCommandLine.h"
#include "common/cuExceptions.h"
#include "common/cuUtils.h"
#include "http/IdGlobal.h"
#include "http/IdURI.h"

namespace gw::gateway {

using gw::common::QuoteArgument;

namespace {

// The reserved parameters' prefixes, each matched exactly, letter case included.
constexpr std::string_view kResultSeparatorPrefix = "resultseparator=";
constexpr std::string_view kAccountPrefix = "db=";
constexpr std::string_view kLangPrefix = "lang=";
constexpr std::string_view kSessionPrefix = "session=";

}  // namespace

// The blank after the last parameter stays, and an empty list yields an empty string; JournalLine
// appends this text unchanged.
std::string TRequestParams::ArgumentString() const {
  std::string text;
  for (const std::string& p : OtherParams) {
    text += QuoteArgument(p);
    text += ' ';
  }
  return text;
}

std::size_t TRequestParams::ArgumentLength() const {
  std::size_t length = 0;
  // Adds a fixed 3 per parameter whatever QuoteArgument really adds, so {"ab", "c"} gives (2 + 3)
  // + (1 + 3) = 9; the figure can differ from the size of ArgumentString.
  for (const std::string& p : OtherParams) length += gw::common::Utf16Length(p) + 3;
  return length;
}

std::string UnescapeParamValue(std::string_view AValue) {
  // Only these exact spellings are emptied; "Null" or " null" go on to the replacements.
  if (AValue == "undefined" || AValue == "null") return {};
  // {BR} is replaced before {QUOTE}, each over the whole text, so "a{BR}b{QUOTE}" becomes "a", CR
  // LF, "b" and a double quote.
  return gw::common::ReplaceAll(gw::common::ReplaceAll(AValue, "{BR}", "\r\n"), "{QUOTE}", "\"");
}

TRequestParams ParseRequestParams(const gw::common::TStringList& AParams) {
  TRequestParams result;
  const auto utf8 = gw::http::IndyTextEncoding_UTF8();
  // Tried in this order.
  const std::array<std::pair<std::string_view, std::string*>, 4> reserved = {{
      {kResultSeparatorPrefix, &result.ResultSeparator},
      {kAccountPrefix, &result.Account},
      {kLangPrefix, &result.Lang},
      {kSessionPrefix, &result.Session},
  }};
  for (const std::string& entry : AParams) {
    // Decoding comes first, so the zero check, the doubled-name check and the prefix match all see
    // decoded text.
    std::string p = gw::http::TIdURI::URLDecode(entry, utf8.get());
    // One such entry rejects the whole request; nothing parsed so far is returned.
    if (p.find('\0') != std::string::npos)
      throw gw::common::Exception("Invalid characters in parameters");
    if (const std::size_t eq = p.find('='); eq != std::string::npos) {
      // For "db=db=main" the name is "db=" (up to and including the first '='), the rest starts
      // with it, and the first copy is erased; only one copy goes, so "a=a=a=x" becomes "a=a=x".
      // Every parameter gets this, reserved or not.
      const std::string_view name(p.data(), eq + 1);
      if (std::string_view(p).substr(name.size()).starts_with(name)) p.erase(0, name.size());
    }
    bool taken = false;
    for (const auto& [prefix, value] : reserved) {
      // The first matching prefix takes the entry; a later entry with the same prefix overwrites
      // the value, and "db=" alone sets Account to empty.
      if (std::string_view(p).starts_with(prefix)) {
        *value = UnescapeParamValue(std::string_view(p).substr(prefix.size()));
        taken = true;
        break;
      }
    }
    // Other parameters keep their decoded form; UnescapeParamValue is applied only to reserved
    // values.
    if (!taken) result.OtherParams.push_back(std::move(p));
  }
  return result;
}

std::string AppFileName(std::string_view AAppPath) { return gw::common::ExtractFileName(AAppPath); }

std::string JournalLine(gw::common::TDateTime ATime, std::string_view AAppName,
                        const TRequestParams& AParams) {
  std::string line = gw::common::FormatDateTime("yyyy.mm.dd hh:nn:ss.zzz", ATime);
  line += ' ';
  line += AAppName;
  const gw::common::TStringList reserved =
      ReservedArguments(AParams.Account, AParams.Lang, AParams.Session);
  // Must stay in the order ReservedArguments builds its list (account, language, session);
  // reordering one without the other pairs a value with the wrong argument.
  const std::string* values[] = {&AParams.Account, &AParams.Lang, &AParams.Session};
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    if (values[i]->empty()) continue;
    line += ' ';
    line += QuoteArgument(reserved[i]);
  }
  // With this blank and ArgumentString's own trailing blank the line always ends in a blank,
  // including when there are no other parameters.
  line += ' ';
  line += AParams.ArgumentString();
  return line;
}

std::string ParamsFileContent(const gw::common::TStringList& AParams, int ACodePage) {
  std::string text;
  for (const std::string& param : AParams) {
    text += param;
    text += "\r\n";
  }
  // For 65001 only the three-byte mark is put in front of the text; other code pages go through
  // Utf8ToCodePage. An empty list gives just the mark, or the conversion of an empty text.
  if (ACodePage == gw::common::kCodePageUtf8) return "\xEF\xBB\xBF" + text;
  return gw::common::Utf8ToCodePage(text, ACodePage);
}

gw::common::TStringList ReservedArguments(std::string_view AAccount, std::string_view ALang,
                                          std::string_view ASession) {
  return {std::string(kAccountPrefix).append(AAccount), std::string(kLangPrefix).append(ALang),
          std::string(kSessionPrefix).append(ASession)};
}

std::string ParamsFileParameter(std::string_view AFileName) {
  return "CommandLineParamsFile=" + std::string(AFileName);
}

std::string ParamsFileArgument(std::string_view AFileName) {
  // Unlike ArgumentString, no blank follows the quoted parameter.
  return QuoteArgument(ParamsFileParameter(AFileName));
}

}  // namespace gw::gateway
