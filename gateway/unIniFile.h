// unIniFile: the configuration file, read afresh for every value.
//
// TIniFile names a file; every Read call looks at the file again, so an edit made while
// the program runs takes effect with the next read, and a missing or unreadable file gives
// the defaults. The text last read is kept and reused while the file's identity, size and
// times are unchanged and old enough to tell any later change apart (see Content); a
// read then costs one stat instead of an open, two reads and a close. The format: UTF-8 (a leading
// BOM is skipped), LF or CR LF line ends,
// "[Section]" and "key=value" lines; section and key names match without regard to case;
// blanks and tabs around names and values are trimmed; a value wrapped in a matching pair
// of double or single quotes loses them; lines starting with ";" or "#" are comments;
// lines without "=" are ignored; of a repeated section only the first counts, and within
// it the first occurrence of a key wins. Thread-safe: the kept text is shared under a lock.
#ifndef GW_GATEWAY_UNINIFILE_H_
#define GW_GATEWAY_UNINIFILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cuText.h"

namespace gw::gateway {

// Longest value returned, in UTF-16 code units (a 2048-unit buffer with its terminator).
inline constexpr std::size_t kMaxIniValueUnits = 2047;

// The raw value of AKey in ASection of the INI text AContent, or nothing when either is
// missing. Pure: the parsing rule behind TIniFile.
[[nodiscard]] std::optional<std::string> FindIniValue(std::string_view AContent,
                                                      std::string_view ASection,
                                                      std::string_view AKey);

// The section names of the INI text AContent, in file order, each once (the first spelling).
[[nodiscard]] gw::common::TStringList FindIniSections(std::string_view AContent);

// Integer rule of the configuration: "0x"/"0X" followed by hexadecimal digits (text longer
// than two characters), "$" followed by hexadecimal digits, or a signed decimal; the value
// must fit 32 bits (hexadecimal wraps into the signed range). Anything else is no integer.
[[nodiscard]] std::optional<std::int32_t> ParseIniInteger(std::string_view AText);

class TIniFile {
 public:
  explicit TIniFile(std::string AFileName) : FFileName(std::move(AFileName)) {}
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  [[nodiscard]] const std::string& FileName() const { return FFileName; }

  // The file's section names (FindIniSections); empty for a missing file.
  [[nodiscard]] gw::common::TStringList ReadSections() const;
  // At most kMaxIniValueUnits code units of the value, never cutting a character.
  [[nodiscard]] std::string ReadString(std::string_view ASection, std::string_view AKey,
                                       std::string_view ADefault) const;
  // ADefault when the value is missing or no integer.
  [[nodiscard]] std::int32_t ReadInteger(std::string_view ASection, std::string_view AKey,
                                         std::int32_t ADefault) const;
  // Read as an integer with the default 1 or 0; 0 is false, any other integer true, so
  // words such as "false" give the default.
  [[nodiscard]] bool ReadBool(std::string_view ASection, std::string_view AKey,
                              bool ADefault) const;

 private:
  // What tells one state of the file from another.
  struct TFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    timespec Modified{};
    timespec Changed{};
    bool operator==(const TFileStamp& AOther) const noexcept;
  };

  // The file's whole text as it is now; empty when it is missing or unreadable.
  [[nodiscard]] std::shared_ptr<const std::string> Content() const;

  std::string FFileName;
  mutable std::mutex FLock;
  // The text last read and the stamp it was read under; no text while the file is missing
  // or was changed too recently to be trusted.
  mutable TFileStamp FStamp;
  mutable std::shared_ptr<const std::string> FContent;
};

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNINIFILE_H_
