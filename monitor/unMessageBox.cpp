/*
 * Shows modal Qt message boxes for the gateway's message-box requests and for errors. The flags of
 * a request are split into a button set (the low four bits, an index into kButtonSets), an icon
 * (bits 4 to 7), the position of the default button (bits 8 to 11) and a top-most bit. Every box
 * runs on the application's thread through OnApplicationThread, and the button that was clicked is
 * mapped back to a system result identifier. TQtMessageBox installs ShowQtMessageBox as the common
 * message-box handler for as long as it exists.
 */
#include "monitor/unMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "common/cuExceptions.h"
#include "common/cuUtils.h"
#include "common/desktop/cuMessageBox.h"
#include "gateway/unMain.h"

namespace gw::monitor {

namespace {

using TStandardButton = QMessageBox::StandardButton;

// The buttons of each button set of the flags (their low four bits), left to right.
const std::array<std::vector<TStandardButton>, 6> kButtonSets = {{
    {QMessageBox::Ok},
    {QMessageBox::Ok, QMessageBox::Cancel},
    {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore},
    {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel},
    {QMessageBox::Yes, QMessageBox::No},
    {QMessageBox::Retry, QMessageBox::Cancel},
}};

int ButtonResult(QMessageBox::StandardButton AButton) {
  switch (AButton) {
    case QMessageBox::Ok:
      return kIdOk;
    case QMessageBox::Abort:
      return kIdAbort;
    case QMessageBox::Retry:
      return kIdRetry;
    case QMessageBox::Ignore:
      return kIdIgnore;
    case QMessageBox::Yes:
      return kIdYes;
    case QMessageBox::No:
      return kIdNo;
    default:
      return kIdCancel;  // Cancel, or the box closed without a button
  }
}

QMessageBox::Icon BoxIcon(int AFlags) {
  // Only bits 4 to 7 select the icon. Any other value there, including 0, shows no icon.
  switch (AFlags & 0xF0) {
    case kMbIconError:
      return QMessageBox::Critical;
    case kMbIconQuestion:
      return QMessageBox::Question;
    case kMbIconWarning:
      return QMessageBox::Warning;
    case kMbIconInformation:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

// Runs AShow on the application's thread and returns its result; from another thread the
// call is posted there and this thread waits for it.
int OnApplicationThread(const std::function<int()>& AShow) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) throw gw::common::Exception("No message box is available");
  // On the application's thread the box is shown directly, because a blocking queued call from
  // that same thread would wait on itself.
  if (QThread::currentThread() == application->thread()) return AShow();
  int result = kIdCancel;
  std::exception_ptr error;
  // BlockingQueuedConnection holds this thread until the lambda has run on the application's
  // thread, which is why result and error may be captured by reference. An exception thrown by
  // AShow is carried back and rethrown here.
  QMetaObject::invokeMethod(
      application,
      [&] {
        try {
          result = AShow();
        } catch (...) {
          error = std::current_exception();
        }
      },
      Qt::BlockingQueuedConnection);
  if (error) std::rethrow_exception(error);
  return result;
}

int RunBox(QMessageBox& ABox) {
  const QWidget* active = QApplication::activeWindow();
  // A box opened over a stay-on-top window gets the same hint, so that it cannot open behind that
  // window.
  if (active != nullptr && active->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
    ABox.setWindowFlag(Qt::WindowStaysOnTopHint);
  ABox.exec();
  // When the box is closed without a button, clickedButton is null and the lookup yields no
  // standard button, which ButtonResult maps to kIdCancel.
  return ButtonResult(ABox.standardButton(ABox.clickedButton()));
}

int ShowOnApplicationThread(const std::string& AText, const std::string& ACaption, int AFlags) {
  QString caption = QString::fromStdString(ACaption);
  if (caption.isEmpty()) caption = QCoreApplication::applicationName();
  // A button set beyond the table falls back to set 0, a lone OK button. For example, flags 0x7
  // give OK only.
  const std::size_t set = static_cast<std::size_t>(AFlags & 0xF);
  const std::vector<TStandardButton>& buttons = kButtonSets.at(set < kButtonSets.size() ? set : 0);
  QMessageBox box(BoxIcon(AFlags), caption, QString::fromStdString(CompleteMessageText(AText)),
                  QMessageBox::NoButton, QApplication::activeWindow());
  for (const TStandardButton button : buttons) box.addButton(button);
  // Worked example: flags 0x104 pick set 4 (Yes, No) and default index 1, so No becomes the
  // default. An index past the end of the set leaves the default to Qt.
  const std::size_t defaultIndex = static_cast<std::size_t>((AFlags >> 8) & 0xF);
  if (defaultIndex < buttons.size()) box.setDefaultButton(buttons[defaultIndex]);
  if ((AFlags & kMbTopMost) != 0) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  return RunBox(box);
}

}  // namespace

std::string CompleteMessageText(std::string AText) {
  if (!AText.empty()) {
    const auto last = static_cast<unsigned char>(AText.back());
    // "Done" becomes "Done.", while "Why?" and "Ok." stay as they are. A last byte below '"' (a
    // control character, a blank or '!') gets no dot. Every byte of a multibyte UTF-8 character is
    // 0x80 or above, so a text ending in a non-ASCII letter gets a dot.
    if (last >= static_cast<unsigned char>('"') && last != '.' && last != '?') AText += '.';
  }
  return AText;
}

int ShowQtMessageBox(const std::string& AText, const std::string& ACaption, int AFlags) {
  return OnApplicationThread([&] { return ShowOnApplicationThread(AText, ACaption, AFlags); });
}

TQtMessageBox::TQtMessageBox() { gw::common::SetMessageBoxHandler(ShowQtMessageBox); }

TQtMessageBox::~TQtMessageBox() { gw::common::SetMessageBoxHandler({}); }

void ShowErrorBox(const std::string& AMessage) {
  // The result of RunBox is dropped, since the box offers only OK.
  OnApplicationThread([&] {
    QMessageBox box(QMessageBox::Critical, gw::gateway::kApplicationTitle,
                    QString::fromStdString(AMessage), QMessageBox::Ok,
                    QApplication::activeWindow());
    return RunBox(box);
  });
}

}  // namespace gw::monitor
