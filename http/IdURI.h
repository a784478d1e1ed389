// IdURI: splitting a request target or URL into its parts, and URL decoding.
//
// A TIdURI is a plain value: setting its URI splits the text once; the parts are then
// read with the accessors. One object belongs to one thread at a time; URLDecode is a
// pure function that any thread may call.
#ifndef GW_HTTP_IDURI_H_
#define GW_HTTP_IDURI_H_

#include <string>
#include <string_view>

#include "http/IdGlobal.h"

namespace gw::http {

enum class TIdIPVersion { ipvIPv4, ipvIPv6 };

class TIdURI {
 public:
  TIdURI() = default;
  explicit TIdURI(std::string_view AURI) { SetURI(AURI); }

  // Splits AURI. Backslashes in the path part read as slashes. Without "://" the text is
  // a path: "/a/b?x=1#c" gives Path "/a/", Document "b", Params "x=1", Bookmark "c". With
  // "://" the scheme goes to Protocol, the authority to Username, Password, Host (IPv6 in
  // square brackets, kept without them) and Port, and the rest as above, Path starting
  // with "/".
  void SetURI(std::string_view AURI);
  [[nodiscard]] const std::string& URI() const noexcept { return FURI; }

  [[nodiscard]] const std::string& Protocol() const noexcept { return FProtocol; }
  [[nodiscard]] const std::string& Host() const noexcept { return FHost; }
  [[nodiscard]] const std::string& Port() const noexcept { return FPort; }
  [[nodiscard]] const std::string& Username() const noexcept { return FUsername; }
  [[nodiscard]] const std::string& Password() const noexcept { return FPassword; }
  [[nodiscard]] const std::string& Path() const noexcept { return FPath; }
  [[nodiscard]] const std::string& Document() const noexcept { return FDocument; }
  [[nodiscard]] const std::string& Params() const noexcept { return FParams; }
  [[nodiscard]] const std::string& Bookmark() const noexcept { return FBookmark; }
  [[nodiscard]] TIdIPVersion IPVersion() const noexcept { return FIPVersion; }

  // Decodes %XX escapes (one byte each) and %uXXXX escapes (one UTF-16 code unit, written
  // with AByteEncoding); every other character gives the low 8 bits of its UTF-16 code
  // unit as one byte. An escape whose hexadecimal digits do not parse gives nothing and is
  // skipped; "%" at the end gives nothing. "+" stays "+". The bytes are read back as text
  // with AByteEncoding; an absent encoding means UTF-8.
  [[nodiscard]] static std::string URLDecode(std::string_view ASrc,
                                             const IIdTextEncoding* AByteEncoding = nullptr);
  // URLDecode of ASrc with every "+" replaced by a blank first, as request parameters are
  // decoded; without a copy of ASrc for the replacement.
  [[nodiscard]] static std::string URLDecodeParam(std::string_view ASrc,
                                                  const IIdTextEncoding* AByteEncoding = nullptr);

 private:
  // Takes "?params#bookmark", or else "#bookmark", off the end of ARest.
  void CutParamsAndBookmark(std::string& ARest);
  // "user:password@host:port", the host of IPv6 in square brackets.
  void SetAuthority(std::string AAuthority);
  // Path up to and with the last "/", Document after it (all of APath without one).
  void SetPathAndDocument(const std::string& APath);

  std::string FURI;
  std::string FProtocol;
  std::string FHost;
  std::string FPort;
  std::string FUsername;
  std::string FPassword;
  std::string FPath;
  std::string FDocument;
  std::string FParams;
  std::string FBookmark;
  TIdIPVersion FIPVersion = TIdIPVersion::ipvIPv4;
};

}  // namespace gw::http

#endif  // GW_HTTP_IDURI_H_
