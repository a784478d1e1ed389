#include "common/cuCodePage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/cuExceptions.h"
#include "common/cuText.h"

namespace gw::common {
namespace {

std::atomic<int> gAnsiCodePage{kDefaultAnsiCodePage};

const std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Windows code-page numbers against the names glibc iconv knows them by. A number not
// listed here is tried as "CP<n>", which is how glibc names most IBM and Windows pages.
constexpr std::pair<int, const char*> kIconvNames[] = {
    {37, "IBM037"},
    {437, "IBM437"},
    {500, "IBM500"},
    {708, "ASMO-708"},
    {737, "CP737"},
    {775, "IBM775"},
    {850, "IBM850"},
    {852, "IBM852"},
    {855, "IBM855"},
    {857, "IBM857"},
    {858, "IBM858"},
    {860, "IBM860"},
    {861, "IBM861"},
    {862, "IBM862"},
    {863, "IBM863"},
    {864, "IBM864"},
    {865, "IBM865"},
    {866, "IBM866"},
    {869, "IBM869"},
    {870, "IBM870"},
    {874, "WINDOWS-874"},
    {875, "IBM875"},
    {932, "WINDOWS-31J"},
    {936, "WINDOWS-936"},
    {949, "UHC"},
    {950, "CP950"},
    {1026, "IBM1026"},
    {1047, "IBM1047"},
    {1140, "IBM1140"},
    {1141, "IBM1141"},
    {1142, "IBM1142"},
    {1143, "IBM1143"},
    {1144, "IBM1144"},
    {1145, "IBM1145"},
    {1146, "IBM1146"},
    {1147, "IBM1147"},
    {1148, "IBM1148"},
    {1149, "IBM1149"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {1250, "CP1250"},
    {1251, "CP1251"},
    {1252, "CP1252"},
    {1253, "CP1253"},
    {1254, "CP1254"},
    {1255, "CP1255"},
    {1256, "CP1256"},
    {1257, "CP1257"},
    {1258, "CP1258"},
    {1361, "JOHAB"},
    {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"},
    {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},
    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},
    {20106, "DIN_66003"},
    {20107, "SEN_850200_B"},
    {20108, "NS_4551-1"},
    {20127, "ASCII"},
    {20273, "IBM273"},
    {20277, "IBM277"},
    {20278, "IBM278"},
    {20280, "IBM280"},
    {20284, "IBM284"},
    {20285, "IBM285"},
    {20290, "IBM290"},
    {20297, "IBM297"},
    {20420, "IBM420"},
    {20423, "IBM423"},
    {20424, "IBM424"},
    {20866, "KOI8-R"},
    {20871, "IBM871"},
    {20880, "IBM880"},
    {20905, "IBM905"},
    {20932, "EUC-JP"},
    {20936, "GB2312"},
    {21866, "KOI8-U"},
    {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},
    {28600, "ISO-8859-10"},
    {28601, "ISO-8859-11"},
    {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},
    {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"},
    {38598, "ISO-8859-8"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},
    {51932, "EUC-JP"},
    {51936, "EUC-CN"},
    {51949, "EUC-KR"},
    {54936, "GB18030"},
    {65000, "UTF-7"},
};

// Owns one iconv conversion descriptor.
class TIconv {
 public:
  TIconv(const char* ATo, const char* AFrom) : FHandle(::iconv_open(ATo, AFrom)) {}
  TIconv(const TIconv&) = delete;
  TIconv& operator=(const TIconv&) = delete;
  ~TIconv() {
    if (Valid()) ::iconv_close(FHandle);
  }
  [[nodiscard]] bool Valid() const noexcept { return FHandle != reinterpret_cast<iconv_t>(-1); }

  // One iconv call; returns 0 on success, else errno (E2BIG, EILSEQ, EINVAL).
  int Convert(const char*& AIn, std::size_t& AInLeft, char*& AOut, std::size_t& AOutLeft) {
    char* in = const_cast<char*>(AIn);  // iconv's signature is not const-correct
    const std::size_t rc = ::iconv(FHandle, &in, &AInLeft, &AOut, &AOutLeft);
    AIn = in;
    return rc == static_cast<std::size_t>(-1) ? errno : 0;
  }
  // Writes what a stateful converter holds back (a shift back to the initial state).
  int Flush(char*& AOut, std::size_t& AOutLeft) {
    const std::size_t rc = ::iconv(FHandle, nullptr, nullptr, &AOut, &AOutLeft);
    return rc == static_cast<std::size_t>(-1) ? errno : 0;
  }
  void Reset() { ::iconv(FHandle, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t FHandle;
};

enum class TCodePageKind { cpkUnknown, cpkUtf8, cpkSingleByte, cpkMultiByte };

// What is known about one code page; immutable once built, shared between threads.
struct TCodePageInfo {
  TCodePageKind Kind = TCodePageKind::cpkUnknown;
  std::string IconvName;
  // Bytes skipped past an invalid sequence: a whole unit for UTF-16 and UTF-32, so that
  // the bytes after it stay aligned.
  std::size_t UnitSize = 1;
  // Single-byte pages: the UTF-8 text of each byte, and the byte of each character.
  std::array<std::string, 256> ByteText;
  std::unordered_map<char16_t, unsigned char> UnitByte;
  // Every 7-bit byte is the character of its number, both ways (all but the EBCDIC pages):
  // 7-bit text then converts as it is.
  bool SevenBitIsItself = false;
};

bool AllSevenBit(std::string_view AText) noexcept {
  unsigned char any = 0;
  for (const char c : AText) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::string IconvNameCandidate(int ACodePage) {
  for (const auto& [codePage, name] : kIconvNames)
    if (codePage == ACodePage) return name;
  return Format("CP%d", ACodePage);
}

// Decodes the byte AByte alone with ADecoder (to UTF-16LE). Returns false when the byte
// does not stand for exactly one character by itself (a lead byte, a shift, an escape);
// AUndefined tells a byte the page leaves undefined.
bool DecodeSingleByte(TIconv& ADecoder, unsigned char AByte, char16_t& AUnit, bool& AUndefined) {
  ADecoder.Reset();
  const char byte = static_cast<char>(AByte);
  const char* in = &byte;
  std::size_t inLeft = 1;
  std::array<char, 16> buffer{};
  char* out = buffer.data();
  std::size_t outLeft = buffer.size();
  AUndefined = false;
  const int rc = ADecoder.Convert(in, inLeft, out, outLeft);
  if (rc == EILSEQ) {
    AUndefined = true;
    return true;
  }
  if (rc != 0 || ADecoder.Flush(out, outLeft) != 0) return false;
  if (buffer.size() - outLeft != 2) return false;  // nothing, or more than one unit
  AUnit = static_cast<char16_t>(static_cast<unsigned char>(buffer[0]) |
                                static_cast<unsigned char>(buffer[1]) << 8);
  return AUnit < 0xD800 || AUnit > 0xDFFF;
}

// Reads every byte of the page on its own. A page where each byte is one character (or
// undefined) is converted by table from then on; that keeps undefined bytes readable and
// avoids the composing that glibc does for some pages (1255, 1258).
void BuildSingleByteTable(TCodePageInfo& AInfo, TIconv& ADecoder) {
  std::array<char16_t, 256> units{};
  std::array<bool, 256> undefined{};
  for (int b = 0; b < 256; ++b) {
    bool isUndefined = false;
    if (!DecodeSingleByte(ADecoder, static_cast<unsigned char>(b), units[b], isUndefined)) {
      AInfo.Kind = TCodePageKind::cpkMultiByte;
      return;
    }
    undefined[b] = isUndefined;
    if (isUndefined) units[b] = static_cast<char16_t>(b);
  }
  AInfo.Kind = TCodePageKind::cpkSingleByte;
  for (int b = 0; b < 256; ++b) {
    AppendUtf8(AInfo.ByteText[b], units[b]);
    if (!undefined[b]) AInfo.UnitByte.emplace(units[b], static_cast<unsigned char>(b));
  }
  // An undefined byte writes back as itself unless a defined byte has that character.
  for (int b = 0; b < 256; ++b)
    if (undefined[b]) AInfo.UnitByte.emplace(units[b], static_cast<unsigned char>(b));
  AInfo.SevenBitIsItself = true;
  for (int b = 0; b < 0x80; ++b) {
    const auto it = AInfo.UnitByte.find(static_cast<char16_t>(b));
    if (units[b] != b || it == AInfo.UnitByte.end() || it->second != b)
      AInfo.SevenBitIsItself = false;
  }
}

std::shared_ptr<const TCodePageInfo> BuildInfo(int ACodePage) {
  auto info = std::make_shared<TCodePageInfo>();
  if (ACodePage == kCodePageUtf8) {
    info->Kind = TCodePageKind::cpkUtf8;
    info->IconvName = "UTF-8";
    return info;
  }
  if (ACodePage <= 0) return info;
  const std::string name = IconvNameCandidate(ACodePage);
  TIconv decoder("UTF-16LE", name.c_str());
  TIconv encoder(name.c_str(), "UTF-8");
  if (!decoder.Valid() || !encoder.Valid()) return info;
  info->IconvName = name;
  if (name.starts_with("UTF-16")) info->UnitSize = 2;
  if (name.starts_with("UTF-32")) info->UnitSize = 4;
  BuildSingleByteTable(*info, decoder);
  return info;
}

// Built once per code page and kept for the life of the process.
std::shared_ptr<const TCodePageInfo> InfoOf(int ACodePage) {
  static std::mutex lock;
  static std::map<int, std::shared_ptr<const TCodePageInfo>> cache;  // guarded by lock
  const std::scoped_lock guard(lock);
  auto& entry = cache[ACodePage];
  if (!entry) entry = BuildInfo(ACodePage);
  return entry;
}

std::shared_ptr<const TCodePageInfo> KnownInfoOf(int ACodePage) {
  auto info = InfoOf(ACodePage);
  if (info->Kind == TCodePageKind::cpkUnknown)
    throw Exception(Format("Invalid codepage (%d)", ACodePage));
  return info;
}

std::string DecodeSingleBytes(const TCodePageInfo& AInfo, std::string_view ABytes) {
  if (AInfo.SevenBitIsItself && AllSevenBit(ABytes)) return std::string(ABytes);
  std::string result;
  result.reserve(ABytes.size());
  for (const char c : ABytes) result += AInfo.ByteText[static_cast<unsigned char>(c)];
  return result;
}

std::string EncodeSingleBytes(const TCodePageInfo& AInfo, std::string_view AText) {
  if (AInfo.SevenBitIsItself && AllSevenBit(AText)) return std::string(AText);
  const std::u16string units = Utf8ToUtf16(AText);
  // The page's own "?" (0x6F in EBCDIC pages) stands for a character it lacks.
  const auto question = AInfo.UnitByte.find(u'?');
  const char missing = question == AInfo.UnitByte.end() ? '?' : static_cast<char>(question->second);
  std::string result;
  result.reserve(units.size());
  for (const char16_t unit : units) {
    const auto it = AInfo.UnitByte.find(unit);
    result += it == AInfo.UnitByte.end() ? missing : static_cast<char>(it->second);
  }
  return result;
}

// Runs ADecoder over AIn, appending UTF-8 to AOut. An invalid sequence gives U+FFFD and
// AUnitSize bytes are skipped. Returns the number of trailing bytes that form an incomplete
// sequence (left unconverted for the caller to keep or replace).
std::size_t IconvDecode(TIconv& ADecoder, std::size_t AUnitSize, std::string_view AIn,
                        std::string& AOut) {
  const char* in = AIn.data();
  std::size_t inLeft = AIn.size();
  std::array<char, 4096> buffer;
  while (inLeft > 0) {
    char* out = buffer.data();
    std::size_t outLeft = buffer.size();
    const int rc = ADecoder.Convert(in, inLeft, out, outLeft);
    AOut.append(buffer.data(), buffer.size() - outLeft);
    if (rc == 0 || rc == E2BIG) continue;
    if (rc == EINVAL) return inLeft;
    AOut += kReplacementUtf8;  // EILSEQ, or anything unexpected
    const std::size_t skip = std::min(AUnitSize, inLeft);
    in += skip;
    inLeft -= skip;
  }
  return 0;
}

void IconvFlush(TIconv& AConverter, std::string& AOut) {
  std::array<char, 64> buffer;
  char* out = buffer.data();
  std::size_t outLeft = buffer.size();
  AConverter.Flush(out, outLeft);
  AOut.append(buffer.data(), buffer.size() - outLeft);
}

std::string DecodeMultiBytes(const TCodePageInfo& AInfo, int ACodePage, std::string_view ABytes) {
  TIconv decoder("UTF-8", AInfo.IconvName.c_str());
  if (!decoder.Valid()) throw Exception(Format("Invalid codepage (%d)", ACodePage));
  std::string result;
  result.reserve(ABytes.size());
  if (IconvDecode(decoder, AInfo.UnitSize, ABytes, result) > 0) result += kReplacementUtf8;
  IconvFlush(decoder, result);
  return result;
}

// Length of the (valid) UTF-8 sequence starting with ALead.
std::size_t Utf8SequenceLength(unsigned char ALead) {
  if (ALead < 0x80) return 1;
  if (ALead < 0xE0) return 2;
  if (ALead < 0xF0) return 3;
  return 4;
}

std::string EncodeMultiBytes(const TCodePageInfo& AInfo, int ACodePage, std::string_view AText) {
  TIconv encoder(AInfo.IconvName.c_str(), "UTF-8");
  if (!encoder.Valid()) throw Exception(Format("Invalid codepage (%d)", ACodePage));
  const std::string text = RepairUtf8(AText);
  std::string result;
  result.reserve(text.size());
  std::array<char, 4096> buffer;
  const char* in = text.data();
  std::size_t inLeft = text.size();
  while (inLeft > 0) {
    char* out = buffer.data();
    std::size_t outLeft = buffer.size();
    const int rc = encoder.Convert(in, inLeft, out, outLeft);
    result.append(buffer.data(), buffer.size() - outLeft);
    if (rc == 0 || rc == E2BIG) continue;
    if (rc == EINVAL) break;  // cannot happen with valid UTF-8
    // A character the page lacks: "?" for each UTF-16 unit, written through the
    // converter so that a stateful page shifts correctly.
    const std::size_t length =
        std::min(Utf8SequenceLength(static_cast<unsigned char>(*in)), inLeft);
    const std::string_view marks = length == 4 ? "??" : "?";
    const char* markIn = marks.data();
    std::size_t markLeft = marks.size();
    out = buffer.data();
    outLeft = buffer.size();
    encoder.Convert(markIn, markLeft, out, outLeft);
    result.append(buffer.data(), buffer.size() - outLeft);
    in += length;
    inLeft -= length;
  }
  IconvFlush(encoder, result);
  return result;
}

// Start of a UTF-8 sequence at the end of AData that is still missing bytes; AData.size()
// when the data ends on a whole character (or on bytes that can never be completed).
std::size_t IncompleteUtf8Tail(std::string_view AData) {
  const std::size_t size = AData.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(AData[size - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b >= 0xC2 && b <= 0xF4 && Utf8SequenceLength(b) > back) return size - back;
    break;
  }
  return size;
}

}  // namespace

int AnsiCodePage() { return gAnsiCodePage.load(std::memory_order_relaxed); }

void SetAnsiCodePage(int ACodePage) {
  GW_ASSERT_MSG(IsSupportedAnsiCodePage(ACodePage),
                Format("Unsupported AnsiCodePage %d", ACodePage));
  gAnsiCodePage.store(ACodePage, std::memory_order_relaxed);
}

bool IsSupportedAnsiCodePage(int ACodePage) {
  const TCodePageKind kind = InfoOf(ACodePage)->Kind;
  return kind == TCodePageKind::cpkUtf8 || kind == TCodePageKind::cpkSingleByte;
}

bool IsKnownCodePage(int ACodePage) { return InfoOf(ACodePage)->Kind != TCodePageKind::cpkUnknown; }

bool IsSingleByteCodePage(int ACodePage) {
  return InfoOf(ACodePage)->Kind == TCodePageKind::cpkSingleByte;
}

std::string CodePageIconvName(int ACodePage) { return InfoOf(ACodePage)->IconvName; }

std::string CodePageToUtf8(std::string_view ABytes, int ACodePage) {
  const auto info = KnownInfoOf(ACodePage);
  switch (info->Kind) {
    case TCodePageKind::cpkUtf8:
      return RepairUtf8(ABytes);
    case TCodePageKind::cpkSingleByte:
      return DecodeSingleBytes(*info, ABytes);
    default:
      return DecodeMultiBytes(*info, ACodePage, ABytes);
  }
}

std::string Utf8ToCodePage(std::string_view AText, int ACodePage) {
  const auto info = KnownInfoOf(ACodePage);
  switch (info->Kind) {
    case TCodePageKind::cpkUtf8:
      return RepairUtf8(AText);
    case TCodePageKind::cpkSingleByte:
      return EncodeSingleBytes(*info, AText);
    default:
      return EncodeMultiBytes(*info, ACodePage, AText);
  }
}

// The decoder's working state: the page's description, and for UTF-8 and multi-byte
// pages the bytes of a character not yet complete. Multi-byte pages keep an iconv
// descriptor, since stateful pages (ISO-2022, UTF-7) carry their shift across chunks.
class TCodePageDecoder::TState {
 public:
  explicit TState(std::shared_ptr<const TCodePageInfo> AInfo) : FInfo(std::move(AInfo)) {
    if (FInfo->Kind == TCodePageKind::cpkMultiByte)
      FDecoder = std::make_unique<TIconv>("UTF-8", FInfo->IconvName.c_str());
  }

  [[nodiscard]] bool Valid() const { return !FDecoder || FDecoder->Valid(); }

  std::string Decode(std::string_view AChunk) {
    switch (FInfo->Kind) {
      case TCodePageKind::cpkSingleByte:
        return DecodeSingleBytes(*FInfo, AChunk);
      case TCodePageKind::cpkUtf8: {
        FHeld.append(AChunk);
        const std::size_t tail = IncompleteUtf8Tail(FHeld);
        std::string result = RepairUtf8(std::string_view(FHeld).substr(0, tail));
        FHeld.erase(0, tail);
        return result;
      }
      default: {
        FHeld.append(AChunk);
        std::string result;
        const std::size_t left = IconvDecode(*FDecoder, FInfo->UnitSize, FHeld, result);
        FHeld.erase(0, FHeld.size() - left);
        return result;
      }
    }
  }

  std::string Finish() {
    std::string result;
    if (!FHeld.empty()) {
      // An incomplete UTF-8 tail is one maximal invalid subsequence: one U+FFFD.
      result =
          FInfo->Kind == TCodePageKind::cpkUtf8 ? RepairUtf8(FHeld) : std::string(kReplacementUtf8);
      FHeld.clear();
    }
    if (FDecoder) {
      IconvFlush(*FDecoder, result);
      FDecoder->Reset();
    }
    return result;
  }

 private:
  std::shared_ptr<const TCodePageInfo> FInfo;
  std::unique_ptr<TIconv> FDecoder;  // multi-byte pages only
  std::string FHeld;                 // bytes of a character still incomplete
};

TCodePageDecoder::TCodePageDecoder(int ACodePage)
    : FCodePage(ACodePage), FState(std::make_unique<TState>(KnownInfoOf(ACodePage))) {
  if (!FState->Valid()) throw Exception(Format("Invalid codepage (%d)", ACodePage));
}

TCodePageDecoder::TCodePageDecoder(TCodePageDecoder&&) noexcept = default;
TCodePageDecoder& TCodePageDecoder::operator=(TCodePageDecoder&&) noexcept = default;
TCodePageDecoder::~TCodePageDecoder() = default;

std::string TCodePageDecoder::Decode(std::string_view AChunk) { return FState->Decode(AChunk); }

std::string TCodePageDecoder::Finish() { return FState->Finish(); }

}  // namespace gw::common
