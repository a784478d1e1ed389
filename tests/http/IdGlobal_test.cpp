/*
 * Tests IdGlobal's text encodings: the shared objects from the IndyTextEncoding_ functions, the
 * encodings made per call by EncodingOfCodePage, and the charset lookup EncodingOfCharset.
 * Program-side text is UTF-8, so GetBytes converts UTF-8 into the encoding and GetString converts
 * back. The byte encodings write "?" for characters they lack, while the ASCII, UTF-8 and UTF-16
 * readers turn malformed bytes into the replacement character. Later tests cover round trips, lone
 * surrogates, creation of shared objects across threads, errors for unknown code pages, and the
 * Content-Type helpers.
 */
#include "http/IdGlobal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/IdException.h"

namespace gw::http {
namespace {

// The replacement character, as UTF-8 bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// The writing test converts Text into Bytes and the reading test converts Bytes back into Text.
struct TEncodingCase {
  const char* Label;
  TIdTextEncoding Encoding;
  std::string Text;   // UTF-8
  std::string Bytes;  // what the text becomes
};

TEST(TextEncodingTest, WritesTextAsTheEncodingDefines) {
  const TEncodingCase kCases[] = {
      {"7-bit plain", IndyTextEncoding_ASCII(), "Hello", "Hello"},
      {"7-bit Cyrillic", IndyTextEncoding_ASCII(), "Ж", "?"},
      {"7-bit U+0080", IndyTextEncoding_ASCII(), "\xC2\x80", "?"},
      {"7-bit pair", IndyTextEncoding_ASCII(), "😀", "??"},
      {"8-bit Latin-1", IndyTextEncoding_8Bit(), "é\xC2\x98ÿ", "\xE9\x98\xFF"},
      {"8-bit Cyrillic", IndyTextEncoding_8Bit(), "aЖb", "a?b"},
      {"8-bit pair", IndyTextEncoding_8Bit(), "x😀", "x??"},
      {"UTF-8", IndyTextEncoding_UTF8(), "Привет", "Привет"},
      {"UTF-8 invalid", IndyTextEncoding_UTF8(), "a\xFF", "a" + kReplacement},
      {"UTF-16LE", IndyTextEncoding_UTF16LE(), "Ж😀", std::string("\x16\x04\x3D\xD8\x00\xDE", 6)},
      {"UTF-16BE", IndyTextEncoding_UTF16BE(), "Ж😀", std::string("\x04\x16\xD8\x3D\xDE\x00", 6)},
      {"UTF-7", IndyTextEncoding_UTF7(), "Hi Мир", "Hi +BBwEOARA-"},
      {"1251", EncodingOfCodePage(1251), "Ж€", "\xC6\x88"},
      {"1251 missing", EncodingOfCodePage(1251), "é😀", "???"},
      {"28591", EncodingOfCodePage(28591), "éЖ", "\xE9?"},
  };
  // GetByteCount must agree with the length GetBytes produces, replaced characters included.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.Bytes, c.Encoding->GetBytes(c.Text)) << c.Label;
    EXPECT_EQ(c.Bytes.size(), c.Encoding->GetByteCount(c.Text)) << c.Label;
  }
}

TEST(TextEncodingTest, ReadsBytesAsTheEncodingDefines) {
  // The 8-bit encoding reads each byte as one character, so two bytes forming one UTF-8 character
  // come back as two. An odd trailing UTF-16 byte and a lone surrogate each read as the
  // replacement character, while a byte undefined in 1251 is not replaced.
  const TEncodingCase kCases[] = {
      {"7-bit", IndyTextEncoding_ASCII(), "A" + kReplacement, "\x41\xC3"},
      {"7-bit DEL", IndyTextEncoding_ASCII(), "\x7F" + kReplacement, "\x7F\x80"},
      {"8-bit", IndyTextEncoding_8Bit(), "\xC3\x90\xC2\x9F", "\xD0\x9F"},
      {"8-bit NUL", IndyTextEncoding_8Bit(), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"UTF-8", IndyTextEncoding_UTF8(), "П", "\xD0\x9F"},
      {"UTF-8 invalid", IndyTextEncoding_UTF8(), kReplacement + "a",
       "\xC0"
       "a"},
      {"UTF-16LE odd", IndyTextEncoding_UTF16LE(), "A" + kReplacement, std::string("A\0B", 3)},
      {"UTF-16LE lone", IndyTextEncoding_UTF16LE(), kReplacement, std::string("\x00\xD8", 2)},
      {"UTF-16BE", IndyTextEncoding_UTF16BE(), "Ж", "\x04\x16"},
      {"UTF-7", IndyTextEncoding_UTF7(), "€a", "+IKw-a"},
      {"1251 undefined", EncodingOfCodePage(1251), "Ж\xC2\x98", "\xC6\x98"},
      {"866", EncodingOfCodePage(866), "Ж", "\x86"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Text, c.Encoding->GetString(c.Bytes)) << c.Label;
}

TEST(TextEncodingTest, RoundTripsEveryUnicodeEncoding) {
  // The sample mixes one- to four-byte UTF-8 characters with tab and line breaks, so each Unicode
  // encoding must carry a surrogate pair and control characters through a round trip.
  const std::string text = "Aé€Жx😀\t\r\n";
  for (const auto& encoding : {IndyTextEncoding_UTF8(), IndyTextEncoding_UTF16LE(),
                               IndyTextEncoding_UTF16BE(), IndyTextEncoding_UTF7()})
    EXPECT_EQ(text, encoding->GetString(encoding->GetBytes(text))) << encoding->CodePage();
}

TEST(TextEncodingTest, RoundTripsEveryByteInByteCodePages) {
  // Bytes to text to bytes must return all 256 values, so every byte in these code pages maps to
  // some character and back, undefined ones included.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const auto& encoding : {IndyTextEncoding_8Bit(), EncodingOfCodePage(1251),
                               EncodingOfCodePage(1252), EncodingOfCodePage(20866)})
    EXPECT_EQ(all, encoding->GetBytes(encoding->GetString(all))) << encoding->CodePage();
}

TEST(TextEncodingTest, LoneSurrogateUnitsFollowTheEncoding) {
  // A single unpaired high surrogate, which has no valid UTF-8 form.
  const std::u16string lone(1, u'\xD800');
  // The UTF-16 encodings write the unit as it is in their own byte order; UTF-8 writes the
  // replacement character and byte code pages write "?".
  EXPECT_EQ(std::string("\x00\xD8", 2), IndyTextEncoding_UTF16LE()->GetBytesOfUnits(lone));
  EXPECT_EQ(std::string("\xD8\x00", 2), IndyTextEncoding_UTF16BE()->GetBytesOfUnits(lone));
  EXPECT_EQ(kReplacement, IndyTextEncoding_UTF8()->GetBytesOfUnits(lone));
  EXPECT_EQ("?", IndyTextEncoding_8Bit()->GetBytesOfUnits(lone));
  EXPECT_EQ("?", EncodingOfCodePage(1251)->GetBytesOfUnits(lone));
}

TEST(TextEncodingTest, SharedEncodingsAreCreatedOnceAcrossThreads) {
  // Eight threads race on the first call; all must receive the same pointer, so the object is
  // created once.
  std::vector<const IIdTextEncoding*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = IndyTextEncoding_UTF7().get(); });
  for (auto& thread : threads) thread.join();
  for (const auto* encoding : seen) EXPECT_EQ(IndyTextEncoding_UTF7().get(), encoding);
}

TEST(EncodingOfCodePageTest, SpecialNumbersGiveTheSharedEncodings) {
  // These five code pages return the shared objects themselves, comparable by pointer.
  EXPECT_EQ(IndyTextEncoding_UTF16LE(), EncodingOfCodePage(1200));
  EXPECT_EQ(IndyTextEncoding_UTF16BE(), EncodingOfCodePage(1201));
  EXPECT_EQ(IndyTextEncoding_ASCII(), EncodingOfCodePage(20127));
  EXPECT_EQ(IndyTextEncoding_UTF7(), EncodingOfCodePage(65000));
  EXPECT_EQ(IndyTextEncoding_UTF8(), EncodingOfCodePage(65001));
  // Any other known code page gives a fresh encoding that reports the number it was asked for.
  const TIdTextEncoding first = EncodingOfCodePage(1251);
  EXPECT_EQ(1251, first->CodePage());
  EXPECT_NE(first, EncodingOfCodePage(1251));  // a new one for each request
}

TEST(EncodingOfCodePageTest, UnknownCodePageRaisesInvalidCodepage) {
  // 0 is refused here, although EncodingOfCharset maps names whose code page is 0 to the 8-bit
  // encoding.
  for (const int codePage : {0, 7, 31337}) {
    try {
      (void)EncodingOfCodePage(codePage);
      ADD_FAILURE() << codePage;
    } catch (const EIdException& e) {
      EXPECT_EQ("Invalid codepage (" + std::to_string(codePage) + ")", e.Message());
      EXPECT_STREQ("EIdException", e.ClassName());
    }
  }
}

TEST(EncodingOfCharsetTest, LooksUpNamesWithoutRegardToCase) {
  // The lookup ignores case but not blanks, so the trailing space in the last case makes the name
  // unknown; an unknown name gives the shared 8-bit encoding, not an error.
  const struct {
    const char* Name;
    int CodePage;  // of the encoding given; 0 is the byte-per-character encoding
  } kCases[] = {
      {"", 0},
      {"windows-1251", 1251},
      {"WINDOWS-1251", 1251},
      {"cp1251", 0},  // not a registry name
      {"x-unknown", 0},
      {"utf-8", 65001},
      {"UTF-16", 1200},
      {"unicodeFFFE", 1201},
      {"us-ascii", 20127},
      {"ISO-8859-1", 28591},
      {"latin1", 28591},
      {"Cyrillic", 28595},
      {"cp866", 866},
      {"koi8-r", 20866},
      {"utf-7", 65000},
      {"ISO-8859-10", 0},  // no Windows code page
      {"windows-1251 ", 0},
  };
  for (const auto& c : kCases) {
    const TIdTextEncoding encoding = EncodingOfCharset(c.Name);
    ASSERT_NE(nullptr, encoding) << c.Name;
    EXPECT_EQ(c.CodePage, encoding->CodePage()) << c.Name;
    if (c.CodePage == 0) {
      EXPECT_EQ(IndyTextEncoding_8Bit(), encoding) << c.Name;
    }
  }
}

struct TContentTypeCase {
  std::string Value;
  std::string ContentType;
  std::string CharSet;  // after parsing, starting from "prior"
};

TEST(ContentTypeTest, SplitsMediaTypeParametersAndCharset) {
  // Both outputs start as "prior" to show what ParseContentType overwrites. A text/ type without a
  // charset gets ISO-8859-1, or us-ascii when the subtype is xml, starts with "xml-" or ends with
  // "+xml"; other types keep the prior charset. Every charset parameter is removed from the
  // content type, but only the first sets the charset, and an empty unquoted one is dropped, while
  // a quoted empty one sets "".
  const TContentTypeCase kCases[] = {
      {"", "", ""},
      {"text/plain; charset=windows-1251", "text/plain", "windows-1251"},
      {"text/html", "text/html", "ISO-8859-1"},
      {"TEXT/HTML", "TEXT/HTML", "ISO-8859-1"},
      {"text/xml", "text/xml", "us-ascii"},
      {"text/xml-external-parsed-entity", "text/xml-external-parsed-entity", "us-ascii"},
      {"text/svg+xml", "text/svg+xml", "us-ascii"},
      {"text/xmlish", "text/xmlish", "ISO-8859-1"},
      {"application/json", "application/json", "prior"},
      {"application/xml", "application/xml", "prior"},
      {"  text/plain  ;  CharSet = UTF-8 ", "text/plain", "UTF-8"},
      {"text/plain; charset=\"utf-8\"", "text/plain", "utf-8"},
      {"text/plain; charset=\"a\\\"b\"", "text/plain", "a\"b"},
      {"text/plain; charset=\"\"", "text/plain", ""},
      {"text/plain; charset=", "text/plain", "ISO-8859-1"},  // empty: dropped
      {"text/plain; charset=utf-8 junk; a=1", "text/plain; a=1", "utf-8"},
      {"text/plain; charset=\"x y\" junk; a=1", "text/plain; a=1", "x y"},
      {"text/plain; format=flowed; charset=koi8-r", "text/plain; format=flowed", "koi8-r"},
      {"text/plain; charset=a; charset=b", "text/plain", "a"},
      {"multipart/form-data; boundary=abc", "multipart/form-data; boundary=abc", "prior"},
      {"a/b; x=\"1 2\"", "a/b; x=\"1 2\"", "prior"},
      {"a/b; x=\"plain\"", "a/b; x=\"plain\"", "prior"},  // quoted stays quoted
      {"a/b; x=\"q\\\"s\\\\\"", "a/b; x=\"q\\\"s\\\\\"", "prior"},
      {"a/b; x=\"open", "a/b; x=\"open\"", "prior"},  // never closed: runs to the end
      {"a/b; =1; y; z=; w=2", "a/b; w=2", "prior"},   // no name, no "=", empty value
      {"a/b; x=1/2", "a/b; x=1", "prior"},            // "/" ends a token
      {"a/b; x=\tv", "a/b; x=v", "prior"},
      {"a/b;;; x=1 ;", "a/b; x=1", "prior"},
      {"; charset=utf-8", "", "utf-8"},  // no media type: nothing but the charset
      {"text/", "text/", "ISO-8859-1"},
  };
  // Other parameters are rebuilt as "; name=value". A token ends at a blank or separator such as
  // "/", trailing junk is dropped, and a parameter with no name, no "=" or an empty value
  // disappears. An empty input clears both outputs.
  for (const auto& c : kCases) {
    std::string contentType = "prior";
    std::string charSet = "prior";
    ParseContentType(c.Value, contentType, charSet);
    EXPECT_EQ(c.ContentType, contentType) << c.Value;
    EXPECT_EQ(c.CharSet, charSet) << c.Value;
  }
}

TEST(ContentTypeTest, ComposesHeaderValueWithQuotedCharsetWhenNeeded) {
  // An empty content type gives an empty header even with a charset, and an empty charset is
  // omitted. A charset that needs quotes goes through QuoteHeaderValue, with quote and backslash
  // escaped by a backslash.
  const struct {
    std::string ContentType, CharSet, Header;
  } kCases[] = {
      {"text/plain", "windows-1251", "text/plain; charset=windows-1251"},
      {"text/plain", "", "text/plain"},
      {"", "utf-8", ""},
      {"text/plain", "a b", "text/plain; charset=\"a b\""},
      {"text/plain", "a\"\\", "text/plain; charset=\"a\\\"\\\\\""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Header, ComposeContentType(c.ContentType, c.CharSet)) << c.CharSet;
}

TEST(ContentTypeTest, QuotesValuesWithSeparatorsControlsAndDel) {
  // A blank, tab, control character, DEL or any separator listed here makes the value quoted.
  for (const char* value : {"a b", "a;b", "a,b", "a=b", "a/b", "a?b", "a{b", "a\x01", "a\x7F",
                            "a\tb", "a(b", "a@b", "a:b", "a[b"})
    EXPECT_EQ(std::string("\"") + value + "\"", QuoteHeaderValue(value)) << value;
  // Letters, digits, ".", "_", "+", "*" and non-ASCII bytes stay bare.
  for (const char* value : {"abc", "utf-8", "x.y_z", "a+b", "a*b", "Жж"})
    EXPECT_EQ(value, QuoteHeaderValue(value)) << value;
  // The second argument forces quotes, even around an empty value.
  EXPECT_EQ("\"abc\"", QuoteHeaderValue("abc", true));
  EXPECT_EQ("\"\"", QuoteHeaderValue("", true));
}

}  // namespace
}  // namespace gw::http
