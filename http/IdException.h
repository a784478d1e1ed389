// IdException: the engine's exception classes.
//
// EIdException is the base of every error the engine raises itself; each class reports
// its own name through ClassName() for the OnException route and the log.
#ifndef GW_HTTP_IDEXCEPTION_H_
#define GW_HTTP_IDEXCEPTION_H_

#include "common/cuExceptions.h"

namespace gw::http {

using gw::common::Exception;

// Declares an exception class named AName derived from ABase.
#define GW_HTTP_EXCEPTION(AName, ABase)                                              \
  class AName : public ABase {                                                       \
   public:                                                                           \
    using ABase::ABase;                                                              \
    [[nodiscard]] const char* ClassName() const noexcept override { return #AName; } \
  }

GW_HTTP_EXCEPTION(EIdException, Exception);

}  // namespace gw::http

#endif  // GW_HTTP_IDEXCEPTION_H_
