/*
 * Sorts the raw arguments in one pass and leaves checking them for later. ParseCommandLine never
 * rejects anything. StartArguments is called once any toolkit has taken its own options; it
 * rejects what still looks like an option and joins the rest with the operands. The remaining
 * functions only build text, and ReportUsageError turns an EUsage into output and an exit code.
 */
#include "app/unOptions.h"

#ifndef PORVANE_VERSION
#error "PORVANE_VERSION is defined by the build (the project's version)"
#endif

namespace gw::app {
namespace {

constexpr std::string_view kEndOfOptions = "--";

}  // namespace

TCommandLine ParseCommandLine(const gw::common::TStringList& AArgs) {
  TCommandLine result;
  // Set by the first "--" and never cleared, so a later "--no-window", "--help" or second "--"
  // becomes a plain operand. For example, "--no-window -- --help" gives NoWindow and Operands
  // {"--help"}, and the action stays run.
  bool operands = false;
  for (const std::string& arg : AArgs) {
    if (operands) {
      result.Operands.push_back(arg);
    } else if (arg == kEndOfOptions) {
      operands = true;
    } else if (arg == "--no-window") {
      result.NoWindow = true;
    } else if (arg == "--help" || arg == "--version") {
      // Only the first of the two counts: "--version --help" shows the version.
      if (result.Action == TOptionsAction::oaRun)
        result.Action =
            arg == "--help" ? TOptionsAction::oaShowHelp : TOptionsAction::oaShowVersion;
    } else {
      // Nothing is checked here, so "-x" and "a.ini" are both kept, in order.
      result.Options.push_back(arg);
    }
  }
  return result;
}

gw::common::TStringList StartArguments(const gw::common::TStringList& AOptionsLeft,
                                       const gw::common::TStringList& AOperands) {
  for (const std::string& arg : AOptionsLeft)
    if (!arg.empty() && arg.front() == '-') throw EUsage("unknown option '" + arg + "'");
  // Options come before operands: "a.ini -- b.ini" gives {"a.ini", "b.ini"}, and "a.ini" names the
  // INI file.
  gw::common::TStringList result = AOptionsLeft;
  result.insert(result.end(), AOperands.begin(), AOperands.end());
  return result;
}

std::string UsageText(std::string_view ADefaultIni) {
  return "Usage: porvane [--no-window] [INI]\n"
         "       porvane --help | --version\n"
         "\n"
         "Puts console programs behind HTTP, as the INI file configures them.\n"
         "\n"
         "  --no-window  run without the monitor window, until SIGINT or SIGTERM\n"
         "               (also the case when no display is found)\n"
         "  --help       show this text and exit\n"
         "  --version    show the version and exit\n"
         "  --           end of the options: the next argument is the INI file\n"
         "               even when it starts with \"-\"\n"
         "With the window, Qt's own options (-platform, -style, ...) are taken too.\n"
         "\n"
         "INI is a path relative to the program folder. Without it, or when it names\n"
         "no file, the program reads the INI file beside its executable:\n"
         "  " +
         std::string(ADefaultIni) +
         "\n"
         "See porvane(1).\n";
}

std::string VersionText() { return std::string("porvane ") + PORVANE_VERSION + "\n"; }

int ReportUsageError(const EUsage& AError, std::string_view ADefaultIni, std::ostream& AOut) {
  AOut << "porvane: " << AError.what() << "\n" << UsageText(ADefaultIni) << std::flush;
  return kUsageExitCode;
}

}  // namespace gw::app
