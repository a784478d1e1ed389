// The code-page decoders and encoders on arbitrary bytes.
//
// The first byte picks the code page, the second where the bytes are split for the
// chunked decoder; the rest are the bytes. Each decoder reads a copy in a heap buffer of
// exactly the input's size, so that AddressSanitizer stops any read past its end. Checked:
// the text is UTF-8; decoding in two chunks gives the text decoding at once gives; and the
// text, which holds only characters the code page has, encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/cuCodePage.h"
#include "common/cuText.h"
#include "fuzz/FuzzCheck.h"

namespace {

using gw::fuzz::Check;

constexpr int kCodePages[] = {1251, 866, 20866, 28591, 65001, 1200, 1252, 21866};

// A copy of ABytes in a heap block of exactly their size (the empty input included).
class TExactCopy {
 public:
  explicit TExactCopy(std::string_view ABytes)
      : FData(std::make_unique<char[]>(ABytes.size())), FSize(ABytes.size()) {
    if (FSize > 0) std::memcpy(FData.get(), ABytes.data(), FSize);
  }
  [[nodiscard]] std::string_view View() const noexcept { return {FData.get(), FSize}; }

 private:
  std::unique_ptr<char[]> FData;
  std::size_t FSize;
};

std::string DecodeInChunks(int ACodePage, std::string_view ABytes, std::size_t ASplit) {
  gw::common::TCodePageDecoder decoder(ACodePage);
  const TExactCopy first(ABytes.substr(0, ASplit));
  const TExactCopy second(ABytes.substr(ASplit));
  std::string text = decoder.Decode(first.View());
  text += decoder.Decode(second.View());
  text += decoder.Finish();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  if (ASize < 2) return 0;
  const int codePage = kCodePages[AData[0] % std::size(kCodePages)];
  const std::string_view bytes = gw::fuzz::InputOf(AData + 2, ASize - 2);
  const std::size_t split = bytes.empty() ? 0 : AData[1] % (bytes.size() + 1);

  const TExactCopy whole(bytes);
  const std::string text = gw::common::CodePageToUtf8(whole.View(), codePage);
  Check(gw::common::IsValidUtf8(text), "decoded text is no UTF-8", bytes);
  Check(DecodeInChunks(codePage, bytes, split) == text, "chunked decoding differs", bytes);

  const std::string encoded = gw::common::Utf8ToCodePage(text, codePage);
  const TExactCopy encodedCopy(encoded);
  Check(gw::common::CodePageToUtf8(encodedCopy.View(), codePage) == text,
        "text does not survive encoding and decoding", bytes);
  return 0;
}
