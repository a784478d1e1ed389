// FuzzCheck: how a fuzz target reports a broken property. A report ends the process with
// abort(), which libFuzzer records as a crash and keeps the input for.
#ifndef GW_FUZZ_FUZZCHECK_H_
#define GW_FUZZ_FUZZCHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace gw::fuzz {

// Prints AWhat and ADetail (as escaped bytes, so that control bytes stay visible) and
// aborts.
[[noreturn]] inline void Fail(std::string_view AWhat, std::string_view ADetail = {}) {
  std::fprintf(stderr, "==fuzz== %.*s: \"", static_cast<int>(AWhat.size()), AWhat.data());
  for (const char c : ADetail) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"')
      std::fputc(b, stderr);
    else
      std::fprintf(stderr, "\\x%02X", b);
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

inline void Check(bool ACondition, std::string_view AWhat, std::string_view ADetail = {}) {
  if (!ACondition) Fail(AWhat, ADetail);
}

// The fuzz input as bytes.
inline std::string_view InputOf(const unsigned char* AData, std::size_t ASize) {
  return {reinterpret_cast<const char*>(AData), ASize};
}

}  // namespace gw::fuzz

#endif  // GW_FUZZ_FUZZCHECK_H_
