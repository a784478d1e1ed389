/*
 * Builds random version-4 GUIDs from kernel random bytes and formats them as braced upper-case hex
 * text, from which the short tag is cut.
 */
#include "common/cuGuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/cuExceptions.h"

namespace gw::common {

std::string CreateGuidText() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so this loops until all 16 are filled and retries
  // on EINTR.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      RaiseLastOSError();
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  text += '}';
  return text;
}

// Skips "{" and keeps six digits from bytes 0-2, which are untouched by the version bits.
std::string CreateGuidTag() { return CreateGuidText().substr(1, 6); }

}  // namespace gw::common
