// cuCodePage: conversions between UTF-8 texts and the bytes of a numbered code page.
//
// Code pages carry their Windows numbers (1251, 866, 20866 KOI8-R, 28591 ISO-8859-1,
// 65001 UTF-8, ...) and are converted with glibc iconv. A single-byte code page reads
// every byte: a byte the code page leaves undefined (0x98 in 1251) reads as the character
// of the same number and writes back as that byte. A character a code page lacks is
// written as "?", one for each UTF-16 code unit of the character. An unknown code page
// raises Exception("Invalid codepage (<n>)").
//
// AnsiCodePage() is the process-wide stand-in for the system's ANSI code page (console
// output of programs, parameters files); it is 1251 until SetAnsiCodePage changes it.
// Every free function may be called from any thread; a TCodePageDecoder belongs to one
// thread at a time and owns its converter state.
#ifndef GW_COMMON_CUCODEPAGE_H_
#define GW_COMMON_CUCODEPAGE_H_

#include <memory>
#include <string>
#include <string_view>

namespace gw::common {

inline constexpr int kCodePageUtf8 = 65001;
inline constexpr int kDefaultAnsiCodePage = 1251;

// The code page standing in for the system's ANSI code page; 1251 by default.
[[nodiscard]] int AnsiCodePage();
// REQUIRES: IsSupportedAnsiCodePage(ACodePage); raises EAssertionFailed otherwise.
void SetAnsiCodePage(int ACodePage);

// True for 65001 and for every single-byte code page that iconv knows (1250-1258, 866,
// 437, 850, 20866, 21866, 28591-28606, ...).
[[nodiscard]] bool IsSupportedAnsiCodePage(int ACodePage);

// True when iconv can convert the code page (single-byte or not). Never throws.
[[nodiscard]] bool IsKnownCodePage(int ACodePage);

// True when the code page is known and has one byte per character.
[[nodiscard]] bool IsSingleByteCodePage(int ACodePage);

// The iconv name used for a code page ("CP1251", "KOI8-R", ...); empty when none.
[[nodiscard]] std::string CodePageIconvName(int ACodePage);

// Bytes of ACodePage to UTF-8. Undefined bytes of a single-byte code page read as the
// character of the same number; invalid or incomplete sequences of a multi-byte code page
// read as U+FFFD. Raises Exception("Invalid codepage (<n>)") for an unknown code page.
[[nodiscard]] std::string CodePageToUtf8(std::string_view ABytes, int ACodePage);

// UTF-8 to bytes of ACodePage; a character the code page lacks becomes "?" per UTF-16
// code unit (two for a character outside the BMP). Invalid UTF-8 in AText reads as
// U+FFFD first. Raises Exception("Invalid codepage (<n>)") for an unknown code page.
[[nodiscard]] std::string Utf8ToCodePage(std::string_view AText, int ACodePage);

// Converts text that arrives in chunks (a pipe, a file read piecewise). A character whose
// bytes are split between two chunks is kept whole: the leading bytes wait for the next
// Decode. Finish returns what is still held, an incomplete tail as one U+FFFD, and makes
// the decoder ready for a new stream. Raises Exception("Invalid codepage (<n>)") on
// construction for an unknown code page.
class TCodePageDecoder {
 public:
  explicit TCodePageDecoder(int ACodePage);
  TCodePageDecoder(const TCodePageDecoder&) = delete;
  TCodePageDecoder& operator=(const TCodePageDecoder&) = delete;
  TCodePageDecoder(TCodePageDecoder&&) noexcept;
  TCodePageDecoder& operator=(TCodePageDecoder&&) noexcept;
  ~TCodePageDecoder();

  [[nodiscard]] int CodePage() const noexcept { return FCodePage; }
  [[nodiscard]] std::string Decode(std::string_view AChunk);
  [[nodiscard]] std::string Finish();

 private:
  class TState;
  int FCodePage;
  std::unique_ptr<TState> FState;  // how the code page decodes and what is held back
};

}  // namespace gw::common

#endif  // GW_COMMON_CUCODEPAGE_H_
