// Argument quoting and command-line splitting.
//
// The input is a list of texts separated by NUL bytes (so no text holds one). Checked:
// each text quoted alone splits back into that one text; the argument string of the list
// (as a program's log line and block text show it) splits back into the list; a journal
// line splits into its time, name, the reserved arguments that are set and the list; the
// parameters-file argument splits back into its one argument. The list read as request
// parameters (decoded, reserved ones taken out) round-trips the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cuCommandLine.h"
#include "common/cuExceptions.h"
#include "common/cuText.h"
#include "fuzz/FuzzCheck.h"
#include "gateway/unDispatch.h"

namespace {

using gw::common::QuoteArgument;
using gw::common::SplitCommandLine;
using gw::common::TStringList;
using gw::fuzz::Check;

std::string Joined(const TStringList& AList) {
  std::string text;
  for (const std::string& item : AList) text += item + '\0';
  return text;
}

void CheckArguments(const gw::gateway::TRequestParams& AParams, std::string_view AInput) {
  Check(SplitCommandLine(AParams.ArgumentString()) == AParams.OtherParams,
        "argument string does not split back", AInput);

  // "yyyy.mm.dd hh:nn:ss.zzz app.exe" and the arguments.
  const std::string line = gw::gateway::JournalLine(0.0, "app.exe", AParams);
  TStringList expected = {"1899.12.30", "00:00:00.000", "app.exe"};
  const TStringList reserved =
      gw::gateway::ReservedArguments(AParams.Account, AParams.Lang, AParams.Session);
  const std::string* values[] = {&AParams.Account, &AParams.Lang, &AParams.Session};
  for (std::size_t i = 0; i < reserved.size(); ++i)
    if (!values[i]->empty()) expected.push_back(reserved[i]);
  expected.insert(expected.end(), AParams.OtherParams.begin(), AParams.OtherParams.end());
  Check(SplitCommandLine(line) == expected, "journal line does not split back", Joined(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view input = gw::fuzz::InputOf(AData, ASize);
  TStringList texts;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    texts.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const std::string& text : texts) {
    Check(SplitCommandLine(QuoteArgument(text)) == TStringList{text},
          "quoted text does not split back", text);
    Check(SplitCommandLine(gw::gateway::ParamsFileArgument(text)) ==
              TStringList{gw::gateway::ParamsFileParameter(text)},
          "parameters-file argument does not split back", text);
  }

  gw::gateway::TRequestParams params;
  params.Account = texts.size() > 1 ? texts[0] : "";
  params.OtherParams = texts;
  CheckArguments(params, input);

  try {
    CheckArguments(gw::gateway::ParseRequestParams(texts), input);
  } catch (const gw::common::Exception& e) {
    Check(std::string_view(e.what()) == "Invalid characters in parameters",
          "unexpected error reading parameters", e.what());
  }
  return 0;
}
