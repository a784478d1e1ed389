// TestEnvironment: an environment variable set for one scope.
#ifndef GW_TESTS_COMMON_TESTENVIRONMENT_H_
#define GW_TESTS_COMMON_TESTENVIRONMENT_H_

#include <stdlib.h>

#include <optional>
#include <string>

namespace gw::common::testing {

// Sets AName to AValue (removes it for nullptr) until the end of the scope, then puts the
// old value back.
class TScopedEnv {
 public:
  TScopedEnv(const char* AName, const char* AValue) : FName(AName) {
    if (const char* old = ::getenv(AName)) FOld = old;
    if (AValue == nullptr)
      ::unsetenv(AName);
    else
      ::setenv(AName, AValue, 1);
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;
  ~TScopedEnv() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

}  // namespace gw::common::testing

#endif  // GW_TESTS_COMMON_TESTENVIRONMENT_H_
