// The window's entry, in a module of its own (porvane-window.so beside the program).
//
// The program loads the module only when it shows a window, so that a gateway without one
// never loads Qt and its libraries. The module links its own copy of the libraries: their
// state (the log, the language, the gateway) is the module's while the window runs, and the
// program does nothing with its own copy meanwhile. Both are built from one tree, so the
// types passed here are the same on both sides.
#ifndef GW_APP_UNWINDOWENTRY_H_
#define GW_APP_UNWINDOWENTRY_H_

#include <signal.h>

#include "app/unOptions.h"

namespace gw::app {

// The module's file name, in the program folder, and its entry's name.
inline constexpr char kWindowModuleName[] = "porvane-window.so";
inline constexpr char kRunWindowSymbol[] = "PorvaneRunWindow";

// Runs the window until it closes and returns the program's exit code. Qt takes its own
// options out of ACommandLine's options (AProgram is the program's name for Qt); what is
// left must hold no other option. AStopSignals (blocked already) act as a confirmed close.
using TRunWindow = int(char* AProgram, TCommandLine* ACommandLine, const sigset_t* AStopSignals);

}  // namespace gw::app

extern "C" gw::app::TRunWindow PorvaneRunWindow;

#endif  // GW_APP_UNWINDOWENTRY_H_
