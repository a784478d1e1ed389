// unOptions: the program's command line, read before anything else starts.
//
//   porvane [--no-window] [INI]
//   porvane --help | --version
//
// Reading happens in two steps, because only Qt knows its own options. ParseCommandLine
// takes out "--no-window" (anywhere), notices "--help" and "--version", and splits the rest
// at the first "--": every argument after it is an operand, so that "-- -x.ini" names the
// file "-x.ini". With a window, Qt then takes its own options out of the arguments before
// "--". StartArguments reads what is left: the first argument names the INI file, and an
// argument left that starts with "-" is an unknown option (EUsage). Without a window Qt
// takes nothing, so its options are unknown there too.
//
// No function here touches Qt, the INI file or the log; all may be called from any thread.
#ifndef GW_APP_UNOPTIONS_H_
#define GW_APP_UNOPTIONS_H_

#include <ostream>
#include <string>
#include <string_view>

#include "common/cuExceptions.h"
#include "common/cuText.h"

namespace gw::app {

// The exit code of a command line that cannot be read.
inline constexpr int kUsageExitCode = 2;

enum class TOptionsAction { oaRun, oaShowHelp, oaShowVersion };

struct TCommandLine {
  // The first of "--help" and "--version" given before "--"; else run.
  TOptionsAction Action = TOptionsAction::oaRun;
  // "--no-window" was given before "--".
  bool NoWindow = false;
  // The arguments before "--" other than the program's own options, in their order: with
  // a window Qt takes its own out of them.
  gw::common::TStringList Options;
  // The arguments after the first "--".
  gw::common::TStringList Operands;
};

// A command line that cannot be read: "unknown option '-x'".
class EUsage : public gw::common::Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EUsage"; }
};

// Splits AArgs (the arguments without the program's name). Never raises: unknown options
// are found by StartArguments once Qt has taken its own.
[[nodiscard]] TCommandLine ParseCommandLine(const gw::common::TStringList& AArgs);

// The arguments of the gateway's start-up: AOptionsLeft (TCommandLine::Options after Qt has
// taken its own, or as they are without a window) followed by AOperands; the first of them
// names the INI file. Raises EUsage for the first of AOptionsLeft that starts with "-".
[[nodiscard]] gw::common::TStringList StartArguments(const gw::common::TStringList& AOptionsLeft,
                                                     const gw::common::TStringList& AOperands);

// The usage text for standard output (--help) and after a usage error. ADefaultIni: the INI
// file read when none is given, the executable's path with ".ini".
[[nodiscard]] std::string UsageText(std::string_view ADefaultIni);

// "porvane <version>\n", the version of the build.
[[nodiscard]] std::string VersionText();

// Writes "porvane: <message>" and then the usage to AOut; gives kUsageExitCode.
int ReportUsageError(const EUsage& AError, std::string_view ADefaultIni, std::ostream& AOut);

}  // namespace gw::app

#endif  // GW_APP_UNOPTIONS_H_
