// IdGlobal: the engine's text encodings, the charset lookup and the Content-Type rule.
//
// Texts handed to and returned by an encoding are UTF-8; "characters" are UTF-16 code
// units, as the wire rules count them. The 7-bit, byte-per-character, UTF-8, UTF-16 and
// UTF-7 encodings exist once per process and are created on first use; a code-page
// encoding is made for each lookup. Encodings hold no state: every function and every
// encoding may be used from any thread at once.
#ifndef GW_HTTP_IDGLOBAL_H_
#define GW_HTTP_IDGLOBAL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace gw::http {

class IIdTextEncoding {
 public:
  virtual ~IIdTextEncoding() = default;

  // The bytes AText (UTF-8) becomes.
  [[nodiscard]] virtual std::string GetBytes(std::string_view AText) const = 0;
  // Number of bytes GetBytes(AText) gives.
  [[nodiscard]] virtual std::size_t GetByteCount(std::string_view AText) const;
  // The text (UTF-8) that ABytes stand for.
  [[nodiscard]] virtual std::string GetString(std::string_view ABytes) const = 0;
  // The bytes of a sequence of UTF-16 code units, lone surrogates included: UTF-16
  // encodings write a lone surrogate as it is, the others as U+FFFD would be written.
  [[nodiscard]] virtual std::string GetBytesOfUnits(std::u16string_view AUnits) const;
  // The code page the encoding stands for (20127, 65001, 1200, 1201, 65000, or the code
  // page of a code-page encoding); 0 for the byte-per-character encoding.
  [[nodiscard]] virtual int CodePage() const noexcept = 0;
};

using TIdTextEncoding = std::shared_ptr<const IIdTextEncoding>;

// 7-bit: bytes of 128 or more read as U+FFFD; characters of 128 or more write as "?".
[[nodiscard]] TIdTextEncoding IndyTextEncoding_ASCII();
// Byte-per-character: byte n <-> U+00nn; characters of 256 or more write as "?".
[[nodiscard]] TIdTextEncoding IndyTextEncoding_8Bit();
// UTF-8: invalid sequences read as U+FFFD.
[[nodiscard]] TIdTextEncoding IndyTextEncoding_UTF8();
[[nodiscard]] TIdTextEncoding IndyTextEncoding_UTF16LE();
[[nodiscard]] TIdTextEncoding IndyTextEncoding_UTF16BE();
[[nodiscard]] TIdTextEncoding IndyTextEncoding_UTF7();

// 1200 UTF-16LE, 1201 UTF-16BE, 20127 7-bit, 65000 UTF-7, 65001 UTF-8 (the shared
// instances); any other number a new code-page encoding. Raises
// EIdException("Invalid codepage (<n>)") when the code page is unknown.
[[nodiscard]] TIdTextEncoding EncodingOfCodePage(int ACodePage);

// The encoding for a charset name: an empty name, a name not in the charset table
// (IdCharsets.h), a name with code page 0, or a code page that cannot be made gives the
// byte-per-character encoding. Never throws for any name.
[[nodiscard]] TIdTextEncoding EncodingOfCharset(std::string_view AName);

// Splits a Content-Type value into the media type with its other parameters and the
// charset. An empty AValue empties both outputs. A charset parameter sets ACharSet; with
// none, a "text/" media type sets "us-ascii" (xml subtypes) or "ISO-8859-1", and any other
// leaves ACharSet as it was. Parameters without a name or with an empty unquoted value are
// dropped; the others are written back as "; name=value", quoted when needed.
void ParseContentType(std::string_view AValue, std::string& AContentType, std::string& ACharSet);

// The value of a Content-Type header line: AContentType followed by "; charset=" and
// ACharSet (quoted when needed) when ACharSet is not empty; empty when AContentType is.
[[nodiscard]] std::string ComposeContentType(std::string_view AContentType,
                                             std::string_view ACharSet);

// A parameter value as written in a header: as it is, or in double quotes with a backslash
// before each '"' and '\' when it contains a control character, blank, DEL, separator,
// quote or backslash, or when AForceQuotes is set.
[[nodiscard]] std::string QuoteHeaderValue(std::string_view AValue, bool AForceQuotes = false);

// Whether every byte of ABytes is below 128: bytes that the byte-per-character, 7-bit and
// UTF-8 encodings all read as the characters of their numbers.
[[nodiscard]] bool IsSevenBit(std::string_view ABytes) noexcept;

}  // namespace gw::http

#endif  // GW_HTTP_IDGLOBAL_H_
