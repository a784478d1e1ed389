// cuLaunch: starting a program detached from the gateway.
//
// LaunchDetached starts a program the way the gateway starts a standing application: with
// an argument list, in its own session, with its standard streams on /dev/null, not waited
// for by the caller and reaped in the background (cuProcess); a failure raises a
// descriptive error. LaunchFile and LaunchFileDetached do the same from a command-line
// text and tell failures by the shell-execute codes (2 file not found, 3 path not found,
// 5 access denied, 11 bad format, 8 other) and, when asked, by the same errors. The busy cursor
// (desktop/cuScreenCursor) is counted around each launch. All functions may be called from any
// thread.
#ifndef GW_COMMON_CULAUNCH_H_
#define GW_COMMON_CULAUNCH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cuProcess.h"

namespace gw::common {

// Result codes of a launch. A code above 32 means the program was started.
inline constexpr int kLaunchFileNotFound = 2;
inline constexpr int kLaunchPathNotFound = 3;
inline constexpr int kLaunchAccessDenied = 5;
inline constexpr int kLaunchOtherFailure = 8;
inline constexpr int kLaunchBadFormat = 11;
inline constexpr int kLaunchNoAssociation = 31;
inline constexpr int kLaunchStarted = 42;  // the code stored for a started program

// Show commands. A program started here has no window, so every show command starts it
// the same way, hidden.
inline constexpr std::uint16_t kShowHidden = 0;
inline constexpr std::uint16_t kShowNormal = 1;

// Starts AFile with the arguments AArguments (argv[1..]; argv[0] is AFile; no shell, no
// PATH search), in its own session with its standard streams on /dev/null. The caller
// does not wait for it; the background reaper reaps it and then calls AOnEnd (if set) on
// its own thread. Returns the pid of the started program. A failure raises the error
// LaunchFileDetached raises with ARaiseOnError for the same program (RaiseFileNotFound,
// RaisePathNotFound, or "ShellExecute error (<code>) to launch ..."). The busy cursor is
// pushed (kCursorHourGlass) for the call and popped on every path before the result or the
// error.
pid_t LaunchDetached(const std::string& AFile, const TStringList& AArguments,
                     TProcessEndCallback AOnEnd = {});

// The launch with the shell-execute style result: AFile is started as by LaunchDetached
// with the arguments SplitCommandLine(AParameters). AVerb must be empty or "open" (any
// case); another verb gives code 31. AShowCmd is accepted for every value (see
// kShowHidden).
// The code is found by looking first, in this order: the folder of AFile is missing (or
// is no folder) 3; AFile is missing 2; AFile is a folder or may not be executed 5; then the
// start itself: not an executable format 11, refused by the system 5, any other failure 8.
// The code goes to *AResultCode when given (kLaunchStarted on success). Returns the pid of
// the started program, or 0 when it was not started and ARaiseOnError is false. With
// ARaiseOnError, a failure raises: code 3, or 2 or 5 for a name that ends with "/",
// RaisePathNotFound; 2 or 5 RaiseFileNotFound; any other code Exception
// "ShellExecute error (<code>) to launch \"<AFile>\"". The busy cursor is pushed
// (kCursorHourGlass) for the call and popped on every path before the result or the error.
pid_t LaunchFileDetached(const std::string& AFile, const std::string& AParameters,
                         std::string_view AVerb, std::uint16_t AShowCmd, bool ARaiseOnError,
                         int* AResultCode = nullptr, TProcessEndCallback AOnEnd = {});

// LaunchFileDetached without the pid: true when the program was started.
bool LaunchFile(const std::string& AFile, const std::string& AParameters, std::string_view AVerb,
                std::uint16_t AShowCmd, bool ARaiseOnError, int* AResultCode = nullptr);

// Raise Exception with the standard string 2077 "File not found: %1" (2078 "Path not
// found: %1") of the active language, AFile in place of %1.
[[noreturn]] void RaiseFileNotFound(const std::string& AFile);
[[noreturn]] void RaisePathNotFound(const std::string& AFile);

// True when AText is not empty and ends with the path delimiter "/".
[[nodiscard]] bool EndsWithPathDelimiter(std::string_view AText);

}  // namespace gw::common

#endif  // GW_COMMON_CULAUNCH_H_
