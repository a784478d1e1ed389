#include "http/IdURI.h"

#include <gtest/gtest.h>

#include <string>

#include "common/cuText.h"

namespace gw::http {
namespace {

struct TDecodeCase {
  std::string Source;
  std::string Text;
};

TEST(URLDecodeTest, DecodesEscapesAsUtf8ByDefault) {
  const TDecodeCase kCases[] = {
      {"%D0%9F", "П"},
      {"a%2541", "a%41"},
      {"a%41", "aA"},
      {"100%", "100"},
      {"%G1x", "x"},
      {"%1Gx", "x"},
      {"%u0416", "Ж"},
      {"%U0416", "Ж"},
      {"%u00e9", "é"},
      {"%uZZZZx", "x"},
      {"%u", ""},
      {"%u04", "\x04"},  // fewer digits at the end are read as they are
      {"%4", "\x04"},
      {"%", ""},
      {"a+b", "a+b"},
      {"Ж", "\x16"},          // low 8 bits of U+0416
      {"é", "\xEF\xBF\xBD"},  // the byte E9 alone is not UTF-8
      {"%D0", "\xEF\xBF\xBD"},
      {"%20%7e%7E", " ~~"},
      {"%uD83D%uDE00", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // each unit converted on its own
      {"%00", std::string(1, '\0')},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Text, TIdURI::URLDecode(c.Source)) << c.Source;
}

TEST(URLDecodeTest, DecodingTwiceResolvesDoubleEscapes) {
  EXPECT_EQ("aA", TIdURI::URLDecode(TIdURI::URLDecode("a%2541")));
}

TEST(URLDecodeTest, ReadsTheBytesWithTheGivenEncoding) {
  const TIdTextEncoding eightBit = IndyTextEncoding_8Bit();
  const TIdTextEncoding cp1251 = EncodingOfCodePage(1251);
  const TIdTextEncoding utf16 = IndyTextEncoding_UTF16LE();
  const struct {
    const IIdTextEncoding* Encoding;
    std::string Source, Text;
  } kCases[] = {
      {eightBit.get(), "%D0%9F", "\xC3\x90\xC2\x9F"},  // U+00D0 U+009F
      {eightBit.get(), "%u0416", "?"},
      {eightBit.get(), "%u00E9", "é"},
      {eightBit.get(), "Ж", "\x16"},
      {cp1251.get(), "%CF%F0", "Пр"},
      {cp1251.get(), "%u0416", "Ж"},
      {cp1251.get(), "%u00E9", "?"},
      {utf16.get(), "%uD83D%uDE00", "😀"},  // units kept as they are
      {utf16.get(), "%16%04", "Ж"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Text, TIdURI::URLDecode(c.Source, c.Encoding)) << c.Source;
}

TEST(URLDecodeTest, ParamDecodingReadsPlusAsABlankFirst) {
  // The same as replacing every "+" by a blank and decoding, in every encoding, for ASCII
  // text and for text that is walked in UTF-16 units.
  const TIdTextEncoding encodings[] = {nullptr, IndyTextEncoding_8Bit(), IndyTextEncoding_ASCII(),
                                       EncodingOfCodePage(1251), IndyTextEncoding_UTF16LE()};
  const std::string sources[] = {"a+b",     "+",     "%2B+",  "%2+",     "%+1",  "%u+041",
                                 "%u0416+", "Ж+é",   "😀+%41", "%😀+",     "%a😀+", "x=1+2&y",
                                 "%D0%9F+", "100%+", "",      "%u00e9+", "++%%"};
  for (const TIdTextEncoding& encoding : encodings) {
    for (const std::string& source : sources) {
      EXPECT_EQ(TIdURI::URLDecode(gw::common::ReplaceAll(source, "+", " "), encoding.get()),
                TIdURI::URLDecodeParam(source, encoding.get()))
          << source << " " << (encoding ? encoding->CodePage() : -1);
    }
  }
  EXPECT_EQ("a b", TIdURI::URLDecodeParam("a+b"));
  EXPECT_EQ("+ ", TIdURI::URLDecodeParam("%2B+"));
}

struct TSplitCase {
  std::string URI;
  std::string Protocol, Username, Password, Host, Port, Path, Document, Params, Bookmark;
  TIdIPVersion IPVersion = TIdIPVersion::ipvIPv4;
};

TEST(URISplitTest, SplitsPathsAndFullUrls) {
  const TSplitCase kCases[] = {
      {"/a/b#c", "", "", "", "", "", "/a/", "b", "", "c"},
      {"/x\\y", "", "", "", "", "", "/x/", "y", "", ""},
      {"/app", "", "", "", "", "", "/", "app", "", ""},
      {"app", "", "", "", "", "", "", "app", "", ""},
      {"", "", "", "", "", "", "", "", "", ""},
      {"/a/b/", "", "", "", "", "", "/a/b/", "", "", ""},
      {"/a?x=1&y=2#frag", "", "", "", "", "", "/", "a", "x=1&y=2", "frag"},
      {"/a?x=\\1", "", "", "", "", "", "/", "a", "x=\\1", ""},   // query keeps backslashes
      {"/a\\b?x:y", "", "", "", "", "", "/a/", "b", "x:y", ""},  // colon in the query
      {"/my%20app", "", "", "", "", "", "/", "my%20app", "", ""},
      {"/go?to=http://x/y", "", "", "", "", "", "/", "go", "to=http://x/y", ""},
      {"http://example.com", "http", "", "", "example.com", "", "/", "", "", ""},
      {"http://example.com/", "http", "", "", "example.com", "", "/", "", "", ""},
      {"http://user:pass@host:8080/dir/sub/doc.html?q=1#top", "http", "user", "pass", "host",
       "8080", "/dir/sub/", "doc.html", "q=1", "top"},
      {"http://a@b:c@host/x", "http", "a@b", "c", "host", "", "/", "x", "", ""},
      {"ftp://user@host/", "ftp", "user", "", "host", "", "/", "", "", ""},
      {"http://host:81\\a\\b", "http", "", "", "host", "81", "/a/", "b", "", ""},
      {"http://[::1]:51500/app?db=x", "http", "", "", "::1", "51500", "/", "app", "db=x", "",
       TIdIPVersion::ipvIPv6},
      {"http://[fe80::1]/", "http", "", "", "fe80::1", "", "/", "", "", "", TIdIPVersion::ipvIPv6},
      {"http://host#only", "http", "", "", "host", "", "/", "", "", "only"},
  };
  for (const auto& c : kCases) {
    TIdURI uri(c.URI);
    EXPECT_EQ(c.URI, uri.URI()) << c.URI;
    EXPECT_EQ(c.Protocol, uri.Protocol()) << c.URI;
    EXPECT_EQ(c.Username, uri.Username()) << c.URI;
    EXPECT_EQ(c.Password, uri.Password()) << c.URI;
    EXPECT_EQ(c.Host, uri.Host()) << c.URI;
    EXPECT_EQ(c.Port, uri.Port()) << c.URI;
    EXPECT_EQ(c.Path, uri.Path()) << c.URI;
    EXPECT_EQ(c.Document, uri.Document()) << c.URI;
    EXPECT_EQ(c.Params, uri.Params()) << c.URI;
    EXPECT_EQ(c.Bookmark, uri.Bookmark()) << c.URI;
    EXPECT_EQ(c.IPVersion, uri.IPVersion()) << c.URI;
  }
}

TEST(URISplitTest, SettingAgainForgetsThePreviousParts) {
  TIdURI uri("http://u:p@[::1]:1/a/b?c#d");
  uri.SetURI("/x");
  EXPECT_EQ("", uri.Protocol());
  EXPECT_EQ("", uri.Host());
  EXPECT_EQ("", uri.Port());
  EXPECT_EQ("", uri.Username());
  EXPECT_EQ("", uri.Params());
  EXPECT_EQ("", uri.Bookmark());
  EXPECT_EQ(TIdIPVersion::ipvIPv4, uri.IPVersion());
  EXPECT_EQ("/", uri.Path());
  EXPECT_EQ("x", uri.Document());
}

}  // namespace
}  // namespace gw::http
