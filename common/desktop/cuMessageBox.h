// cuMessageBox: the seam through which the gateway asks the window a modal question.
//
// Without a window no handler is installed and asking raises. Installing and asking are
// locked against each other and may happen on any thread.
#ifndef GW_COMMON_DESKTOP_CUMESSAGEBOX_H_
#define GW_COMMON_DESKTOP_CUMESSAGEBOX_H_

#include <functional>
#include <string>

namespace gw::common {

// The modal question of the window. The handler shows AText and ACaption with the
// system's message-box flags AFlags (36: Yes/No with a question icon) and returns the
// button pressed (6: Yes). It completes the text itself (a "." after a final character
// other than a control character, a blank, "!", "." or "?"), takes the application's
// title for an empty caption, and keeps the box on top of a stay-on-top window. The
// window sets it on the user-interface thread before anything asks.
using TMessageBoxHandler =
    std::function<int(const std::string& AText, const std::string& ACaption, int AFlags)>;

// Installs (or, with an empty handler, removes) the message-box handler.
void SetMessageBoxHandler(TMessageBoxHandler AHandler);

// Asks through the installed handler and returns its result; passes on what it raises.
// Raises Exception "No message box is available" when no handler is installed.
int ShowMessageBox(const std::string& AText, const std::string& ACaption, int AFlags);

}  // namespace gw::common

#endif  // GW_COMMON_DESKTOP_CUMESSAGEBOX_H_
