// NormalizePath on arbitrary text, and on a program folder followed by configured text.
//
// Checked: no backslash is left; a backslash normalizes as "/" does; only characters are
// removed, never added or reordered; unless the text starts with ".", no "/../" is left;
// a path without backslashes, doubled delimiters and parent steps comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/cuUtils.h"
#include "fuzz/FuzzCheck.h"

namespace {

using gw::common::NormalizePath;
using gw::fuzz::Check;

bool IsSubsequence(std::string_view APart, std::string_view AWhole) {
  std::size_t at = 0;
  for (const char c : APart) {
    at = AWhole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

void CheckPath(std::string_view APath) {
  const std::string normal = NormalizePath(APath);
  std::string slashes(APath);
  for (char& c : slashes)
    if (c == '\\') c = '/';
  Check(normal.find('\\') == std::string::npos, "backslash left", APath);
  Check(NormalizePath(slashes) == normal, "backslash and slash normalize differently", APath);
  Check(IsSubsequence(normal, slashes), "characters added or reordered", APath);
  if (!slashes.starts_with('.'))
    Check(normal.find("/../") == std::string::npos, "parent step left", APath);
  const bool clean =
      slashes.find("//") == std::string::npos && slashes.find("/../") == std::string::npos;
  if (clean) Check(normal == slashes, "clean path changed", APath);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string_view input = gw::fuzz::InputOf(AData, ASize);
  CheckPath(input);
  // How configured paths are made: the program folder followed by the configured text.
  CheckPath("/opt/porvane-2.1/" + std::string(input));
  return 0;
}
