// unMessageBox: the window's message boxes.
//
// ShowQtMessageBox is the window's answer to gw::common::ShowMessageBox: a modal Qt box with
// the text completed by CompleteMessageText, the caption (the application's title when
// empty), the buttons and icon of the system's message-box flags, kept on top when the
// active window stays on top; it returns the identifier of the button pressed. TQtMessageBox
// installs it for its lifetime. ShowErrorBox is the framework's standard error box: a
// critical box with the caption "Porvane", the message as it is and an OK button.
//
// Threads: both show the box on the application's thread. Called from another thread they
// post the box there and block until it is answered, so a caller must not hold anything the
// application's thread waits for (the listener switch waits for connection threads).
#ifndef GW_MONITOR_UNMESSAGEBOX_H_
#define GW_MONITOR_UNMESSAGEBOX_H_

#include <string>

namespace gw::monitor {

// The system's message-box flags and results that the gateway uses.
inline constexpr int kMbOk = 0x0;
inline constexpr int kMbOkCancel = 0x1;
inline constexpr int kMbAbortRetryIgnore = 0x2;
inline constexpr int kMbYesNoCancel = 0x3;
inline constexpr int kMbYesNo = 0x4;
inline constexpr int kMbRetryCancel = 0x5;
inline constexpr int kMbIconError = 0x10;
inline constexpr int kMbIconQuestion = 0x20;
inline constexpr int kMbIconWarning = 0x30;
inline constexpr int kMbIconInformation = 0x40;
inline constexpr int kMbTopMost = 0x40000;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// AText with "." added unless it is empty or its last character is a control character,
// a blank, "!", "." or "?".
[[nodiscard]] std::string CompleteMessageText(std::string AText);

// Raises Exception "No message box is available" without a QApplication.
int ShowQtMessageBox(const std::string& AText, const std::string& ACaption, int AFlags);

// Installs ShowQtMessageBox as the message-box handler; removes it again when destroyed.
class TQtMessageBox {
 public:
  TQtMessageBox();
  ~TQtMessageBox();
  TQtMessageBox(const TQtMessageBox&) = delete;
  TQtMessageBox& operator=(const TQtMessageBox&) = delete;
};

void ShowErrorBox(const std::string& AMessage);

}  // namespace gw::monitor

#endif  // GW_MONITOR_UNMESSAGEBOX_H_
