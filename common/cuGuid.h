// cuGuid: fresh random identifiers for unique names.
//
// Thread-safe: every call draws its own random bytes from the kernel.
#ifndef GW_COMMON_CUGUID_H_
#define GW_COMMON_CUGUID_H_

#include <string>

namespace gw::common {

// A new random (version 4) GUID in its 38-character braced form with upper-case digits,
// "{3F2A9C1B-...}". Raises EOSError when the kernel supplies no random bytes.
[[nodiscard]] std::string CreateGuidText();

// The first six hexadecimal digits of a fresh GUID ("3F2A9C"): the tag of block and
// scratch-file names.
[[nodiscard]] std::string CreateGuidTag();

}  // namespace gw::common

#endif  // GW_COMMON_CUGUID_H_
