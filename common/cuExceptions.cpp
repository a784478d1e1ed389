/*
 * Builds the messages of the shared exception types and names exceptions for log lines. EOSError
 * gets its text from SysErrorMessage. RaiseAssertion shortens the source path and throws
 * EAssertionFailed. ExceptionClassName asks an Exception for its own ClassName and maps two
 * standard types.
 */
#include "common/cuExceptions.h"

#include <cstring>
#include <new>
#include <system_error>

namespace gw::common {

std::string SysErrorMessage(int AErrorCode) {
  // strerrordesc_np never consults the locale, unlike strerror: the texts stay English
  // even after a window toolkit has called setlocale.
  const char* text = ::strerrordesc_np(AErrorCode);
  // A null text means glibc has no description for the code, so the number itself becomes the
  // message.
  if (text == nullptr) return "Unknown error " + std::to_string(AErrorCode);
  return text;
}

EOSError::EOSError(int AErrorCode)
    : Exception("System Error.  Code: " + std::to_string(AErrorCode) + ".\r\n" +
                SysErrorMessage(AErrorCode)),
      FErrorCode(AErrorCode) {}

void RaiseLastOSError(int AErrorCode) { throw EOSError(AErrorCode); }

void RaiseAssertion(const char* AFile, int ALine, std::string_view AMessage) {
  std::string_view file(AFile);
  // Only the file's own name is kept: "/src/common/cuLog.cpp" becomes "cuLog.cpp".
  if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  std::string message(AMessage.empty() ? std::string_view("Assertion failure") : AMessage);
  message += " (";
  message += file;
  message += ", line " + std::to_string(ALine) + ")";
  throw EAssertionFailed(std::move(message));
}

std::string ExceptionClassName(const std::exception& AException) {
  // Our own types are checked first, so an Exception subclass reports its own ClassName.
  if (const auto* own = dynamic_cast<const Exception*>(&AException)) return own->ClassName();
  if (dynamic_cast<const std::bad_alloc*>(&AException)) return "EOutOfMemory";
  if (dynamic_cast<const std::system_error*>(&AException)) return "EOSError";
  return "Exception";
}

std::string TrimMessageEnd(std::string AMessage) {
  // The cast to unsigned keeps UTF-8 bytes of 0x80 and above, which a signed char would read as
  // negative and strip.
  while (!AMessage.empty() && static_cast<unsigned char>(AMessage.back()) <= ' ')
    AMessage.pop_back();
  return AMessage;
}

}  // namespace gw::common
