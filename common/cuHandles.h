// cuHandles: move-only owners of operating-system handles.
//
// TUniqueFd owns one file descriptor and closes it in its destructor, quietly;
// Close() reports a failed close. Not thread-safe: one owner at a time.
#ifndef GW_COMMON_CUHANDLES_H_
#define GW_COMMON_CUHANDLES_H_

#include <unistd.h>

#include <utility>

namespace gw::common {

class TUniqueFd {
 public:
  explicit TUniqueFd(int AFd = -1) noexcept : FFd(AFd) {}
  TUniqueFd(TUniqueFd&& AOther) noexcept : FFd(std::exchange(AOther.FFd, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& AOther) noexcept {
    if (this != &AOther) Reset(std::exchange(AOther.FFd, -1));
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;
  ~TUniqueFd() { Reset(); }

  [[nodiscard]] int Get() const noexcept { return FFd; }
  [[nodiscard]] bool Valid() const noexcept { return FFd >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int Release() noexcept { return std::exchange(FFd, -1); }
  // Closes the descriptor held (if any) and takes AFd.
  void Reset(int AFd = -1) noexcept {
    if (FFd >= 0) ::close(FFd);
    FFd = AFd;
  }
  // Closes now; returns false (errno set) when close reported an error.
  bool Close() noexcept { return FFd < 0 || ::close(std::exchange(FFd, -1)) == 0; }

 private:
  int FFd;
};

}  // namespace gw::common

#endif  // GW_COMMON_CUHANDLES_H_
