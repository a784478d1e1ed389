// cuExceptions: the exception types that every layer raises.
//
// Failures are exceptions carrying a readable message. Exception is the base of the
// system's own errors; EAssertionFailed reports a broken precondition and may be caught
// like any other error; EOSError wraps an errno value with its English text.
// ExceptionClassName gives the name shown in log lines for any std::exception, never a
// mangled type name. All functions may be called from any thread.
#ifndef GW_COMMON_CUEXCEPTIONS_H_
#define GW_COMMON_CUEXCEPTIONS_H_

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

namespace gw::common {

class Exception : public std::exception {
 public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  [[nodiscard]] const char* what() const noexcept override { return FMessage.c_str(); }
  [[nodiscard]] const std::string& Message() const noexcept { return FMessage; }
  // The name shown in log lines: the class name in the E... style, never a mangled one.
  [[nodiscard]] virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
};

// A broken precondition: "Assertion failure (cuLog.cpp, line 57)", or the given text in
// place of "Assertion failure".
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
  [[nodiscard]] const char* ClassName() const noexcept override { return "EAssertionFailed"; }
};

// An operating-system error: "System Error.  Code: <errno>.\r\n<English text>".
class EOSError : public Exception {
 public:
  explicit EOSError(int AErrorCode);
  EOSError(int AErrorCode, std::string AMessage)
      : Exception(std::move(AMessage)), FErrorCode(AErrorCode) {}
  [[nodiscard]] int ErrorCode() const noexcept { return FErrorCode; }
  [[nodiscard]] const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  int FErrorCode;
};

// English text of an errno value, whatever the process locale ("No such file or directory").
[[nodiscard]] std::string SysErrorMessage(int AErrorCode);

// Throws EOSError for AErrorCode (errno by default).
[[noreturn]] void RaiseLastOSError(int AErrorCode = errno);

// Throws EAssertionFailed with AMessage (or "Assertion failure" when empty) and the
// source position, given as the file's own name and the line.
[[noreturn]] void RaiseAssertion(const char* AFile, int ALine, std::string_view AMessage = {});

// Class name of any exception for log lines: the system's own name for its exceptions,
// "EOutOfMemory" for std::bad_alloc, "EOSError" for std::system_error, else "Exception".
[[nodiscard]] std::string ExceptionClassName(const std::exception& AException);

// AMessage without the blanks, line breaks and other control characters (every byte up to
// " ") at its end, which system texts tend to end with: the form in which log lines quote
// an exception's message.
[[nodiscard]] std::string TrimMessageEnd(std::string AMessage);

}  // namespace gw::common

// Precondition check that raises EAssertionFailed; never compiled out.
#define GW_ASSERT(ACondition)                                            \
  do {                                                                   \
    if (!(ACondition)) ::gw::common::RaiseAssertion(__FILE__, __LINE__); \
  } while (false)

// As GW_ASSERT, with AMessage in place of "Assertion failure".
#define GW_ASSERT_MSG(ACondition, AMessage)                                        \
  do {                                                                             \
    if (!(ACondition)) ::gw::common::RaiseAssertion(__FILE__, __LINE__, AMessage); \
  } while (false)

#endif  // GW_COMMON_CUEXCEPTIONS_H_
