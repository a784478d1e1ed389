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

std::string UnescapeParamValue(std::string_view AValue) {
  if (AValue == "undefined" || AValue == "null") return {};
  return gw::common::ReplaceAll(gw::common::ReplaceAll(AValue, "{BR}", "\r\n"), "{QUOTE}", "\"");
}

TRequestParams ParseRequestParams(const gw::common::TStringList& AParams) {
  TRequestParams result;
  const auto utf8 = gw::http::IndyTextEncoding_UTF8();
  // Tried in this order; each prefix is matched exactly, letter case included.
  const std::array<std::pair<std::string_view, std::string*>, 4> reserved = {{
      {"resultseparator=", &result.ResultSeparator},
      {"db=", &result.Account},
      {"lang=", &result.Lang},
      {"session=", &result.Session},
  }};
  for (const std::string& entry : AParams) {
    std::string p = gw::http::TIdURI::URLDecode(entry, utf8.get());
    if (p.find('\0') != std::string::npos)
      throw gw::common::Exception("Invalid characters in parameters");
    if (const std::size_t eq = p.find('='); eq != std::string::npos) {
      const std::string_view name(p.data(), eq + 1);
      if (std::string_view(p).substr(name.size()).starts_with(name)) p.erase(0, name.size());
    }
    bool taken = false;
    for (const auto& [prefix, value] : reserved) {
      if (std::string_view(p).starts_with(prefix)) {
        *value = UnescapeParamValue(std::string_view(p).substr(prefix.size()));
        taken = true;
        break;
      }
    }
    if (taken) continue;
    result.ArgumentString += QuoteArgument(p);
    result.ArgumentString += ' ';
    result.ArgumentLength += gw::common::Utf16Length(p) + 3;
    result.OtherParams.push_back(std::move(p));
  }
  return result;
}

std::string AppFileName(std::string_view AAppPath) { return gw::common::ExtractFileName(AAppPath); }

std::string JournalLine(gw::common::TDateTime ATime, std::string_view AAppName,
                        const TRequestParams& AParams) {
  std::string line = gw::common::FormatDateTime("yyyy.mm.dd hh:nn:ss.zzz", ATime);
  line += ' ';
  line += AAppName;
  const std::pair<std::string_view, const std::string*> named[] = {
      {"db=", &AParams.Account}, {"lang=", &AParams.Lang}, {"session=", &AParams.Session}};
  for (const auto& [prefix, value] : named) {
    if (value->empty()) continue;
    line += ' ';
    line += QuoteArgument(std::string(prefix) + *value);
  }
  line += ' ';
  line += AParams.ArgumentString;
  return line;
}

std::string ParamsFileContent(const gw::common::TStringList& AParams, int ACodePage) {
  std::string text;
  for (const std::string& param : AParams) {
    text += param;
    text += "\r\n";
  }
  if (ACodePage == gw::common::kCodePageUtf8) return "\xEF\xBB\xBF" + text;
  return gw::common::Utf8ToCodePage(text, ACodePage);
}

std::string ParamsFileArgument(std::string_view AFileName) {
  return QuoteArgument("CommandLineParamsFile=" + std::string(AFileName));
}

}  // namespace gw::gateway
