/*
 * Unit tests for the path, file and folder helpers in common/cuUtils.h. They cover path
 * normalization, character search, the program and temporary folders, name and extension
 * extraction, temporary-file creation, mask matching, file listing, path-character checks, folder
 * creation, deletion and existence. Most tests run a table of inputs and expected results through
 * one helper and stream the input with each expectation, so a failure names its case. Tests that
 * touch the disk work inside a TTestFolder owned by the test or its fixture, and those that change
 * TMPDIR hold a TScopedEnv for one case.
 */
#include "common/cuUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <vector>

#include "tests/common/TestEnvironment.h"
#include "tests/common/TestFolder.h"

namespace gw::common {
namespace {

using testing::ReadFileBytes;
using testing::TScopedEnv;
using testing::TTestFolder;
using testing::WriteFileBytes;

// Turns a list into a set so FindFiles results can be compared without depending on listing order.
// Duplicate names collapse into one entry.
std::set<std::string> AsSet(const TStringList& AList) { return {AList.begin(), AList.end()}; }

// The table pins down several rules. Doubled delimiters are removed in non-overlapping pairs, and
// a "/x/.." step followed by "/" is collapsed. A "/./" step and a trailing "/.." stay. Worked
// case: "/gw/sub/../../x.exe" first loses "sub/../", giving "/gw/../x.exe", and then "gw/../",
// giving "/x.exe".
TEST(NormalizePathTest, CollapsesDoubledDelimitersAndParentSteps) {
  const struct {
    std::string_view Input, Expected;
  } kCases[] = {
      {"/gw/../logs/", "/logs/"},
      {"/gw//conf.ini", "/gw/conf.ini"},
      {"/gw/sub/../../x.exe", "/x.exe"},
      {"/gw//app/x.exe", "/gw/app/x.exe"},
      {"//server/share/x", "/server/share/x"},  // a network-style path loses one "/"
      {"///a", "//a"},                          // pairs do not overlap: three give two
      {"////a", "//a"},                         // and four give two
      {"./a/../b", "./a/../b"},                 // a text starting with "." stays
      {"../x/../y", "../x/../y"},
      {"C:/../x", "C:x"},  // no "/" before the step: only it goes
      {"a/../b", "ab"},
      {"/gw/./x", "/gw/./x"},  // a "/./" step is left in place
      {"/gw/..", "/gw/.."},    // so is a final "/.." without "/" after it
      {"/../x", "/x"},         // the root's parent is the root
      {"/a/../../x", "/x"},
      {"/opt/porvane-2.1/../logs/", "/opt/logs/"},
      {"", ""},
      // Backslashes read as "/".
      {"\\gw\\..\\logs\\", "/logs/"},
      {"C:\\gw\\\\app\\x.exe", "C:/gw/app/x.exe"},
      {"\\\\server\\share", "/server/share"},
      {"/gw\\..\\logs", "/logs"},
      {"\\/a", "/a"},  // a mixed pair is a pair too
      {".\\a\\..\\b", "./a/../b"},
      {"/gw/sub\\..\\..\\x.exe", "/x.exe"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, NormalizePath(c.Input)) << c.Input;
}

// Models the program folder joined with a configured relative text. The joined string may mix "/"
// and "\" and may carry a doubled delimiter at the joint, and normalization must still yield one
// plain path.
TEST(NormalizePathTest, ProgramFolderFollowedByConfiguredText) {
  // "..\gw" climbs out of gw and back into it, so the result is gw's own logs subfolder.
  EXPECT_EQ("/gw/logs/", NormalizePath(std::string("/gw/") + "..\\gw\\logs\\"));
  EXPECT_EQ("/gw/conf.ini", NormalizePath(std::string("/gw/") + "/conf.ini"));
}

// CollapseParentStep rewrites its argument in place and reports whether it removed a step. Each
// call removes only the first "/../" it finds, so "/a/b/../../c" takes two calls to reach "/c".
// Found is false when no "/../" occurs, including a trailing "/.." with nothing after it, and the
// text is then unchanged.
TEST(CollapseParentStepTest, RemovesOneStepAtATime) {
  const struct {
    std::string_view Input;
    bool Found;
    std::string_view Expected;
  } kCases[] = {
      {"/a/b/../../c", true, "/a/../c"},
      {"/a/../c", true, "/c"},
      {"/a/b/c", false, "/a/b/c"},
      {"/a/..", false, "/a/.."},
      {"../a", false, "../a"},
      {"C:/../x", true, "C:x"},
      {"/../x", true, "/x"},
      {"", false, ""},
  };
  for (const auto& c : kCases) {
    // A fresh copy per case, because CollapseParentStep edits the string it is given.
    std::string text(c.Input);
    EXPECT_EQ(c.Found, CollapseParentStep(text)) << c.Input;
    EXPECT_EQ(c.Expected, text) << c.Input;
  }
}

// LastCharPos returns the 1-based position of the last matching character within the first Count
// characters, or 0 when there is none. For "/a/b", Count 2 searches only "/a" and gives 1, while
// Count 4 reaches the second "/" at position 3. A negative Count, or one past the text's length,
// is an assertion failure.
TEST(LastCharPosTest, CountsFromOneWithinTheFirstCharacters) {
  const struct {
    std::string_view Text;
    int Count, Expected;
  } kCases[] = {
      {"/a/b", 4, 3}, {"/a/b", 2, 1}, {"/a/b", 1, 1}, {"/a/b", 0, 0},
      {"abc", 3, 0},  {"", 0, 0},     {"//", 2, 2},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Expected, LastCharPos('/', c.Text, c.Count)) << c.Text << " " << c.Count;
  EXPECT_THROW((void)LastCharPos('/', "/a", -1), EAssertionFailed);
  EXPECT_THROW((void)LastCharPos('/', "/a", 3), EAssertionFailed);
}

// The folder must be absolute, end in "/" and hold this test binary. The ini name is expected to
// be that folder plus the binary's name and ".ini".
TEST(AppFolderTest, IsTheFolderOfThisProgram) {
  const std::string folder = GetAppFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ('/', folder.front());
  EXPECT_EQ('/', folder.back());
  EXPECT_TRUE(FileExists(folder + "cuUtils_test"));
  EXPECT_EQ(folder + "cuUtils_test.ini", GetAppIniFileName());
}

// An unset or empty TMPDIR falls back to "/tmp/". A value without a trailing "/" gets one
// appended, so a file name can be added directly.
TEST(TempFolderTest, FollowsTmpdirAndEndsWithDelimiter) {
  const struct {
    const char* Value;
    std::string_view Expected;
  } kCases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/scratch", "/var/scratch/"},
      {"/var/scratch/", "/var/scratch/"},
  };
  for (const auto& c : kCases) {
    // Holds the TMPDIR setting for this iteration only; a nullptr value is reported as unset.
    const TScopedEnv env("TMPDIR", c.Value);
    EXPECT_EQ(c.Expected, GetTempFolder()) << (c.Value ? c.Value : "(unset)");
  }
}

// Only the part after the last "/" is searched for a dot, so "/a.b/c" has no extension. A leading
// dot starts an extension (".bashrc" gives "bashrc"), a trailing dot gives an empty one, and the
// case of the extension is kept.
TEST(ExtractFileExtNoDotTest, TakesTheNamePartsExtension) {
  const struct {
    std::string_view Input, Expected;
  } kCases[] = {
      {"/a/b.txt", "txt"},  {"b", ""},  {"/a.b/c", ""},
      {"a.tar.gz", "gz"},   {"a.", ""}, {"/a/.bashrc", "bashrc"},
      {"C:\\x.TXT", "TXT"}, {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, ExtractFileExtNoDot(c.Input)) << c.Input;
}

// Only "/" splits off the name. A text ending in "/" yields an empty name, and a backslash path
// comes back whole.
TEST(ExtractFileNameTest, TakesTheTextAfterTheLastSlash) {
  const struct {
    std::string_view Input, Expected;
  } kCases[] = {
      {"/opt/gw/apps/report", "report"},
      {"report.exe", "report.exe"},
      {"/opt/gw/", ""},
      {"/", ""},
      {"", ""},
      {"a/b.c/d.txt", "d.txt"},
      {"C:\\apps\\x.exe", "C:\\apps\\x.exe"},  // a backslash is no delimiter here
      {"/var/log/20230928_101010123-20230928_153000.txt", "20230928_101010123-20230928_153000.txt"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, ExtractFileName(c.Input)) << c.Input;
}

class TCreateTemporaryFileTest : public ::testing::Test {
 protected:
  TTestFolder FFolder;
};

// The template's "%s" is replaced by a six-character uppercase hexadecimal tag, followed by the
// extension after a dot when the extension is non-empty. Expected names are built as regexes:
// folder, prefix, [0-9A-F]{6}, then the escaped suffix. For "pre%spost" with extension "x", the
// regex is the folder, then "pre", the tag and "post\.x".
TEST_F(TCreateTemporaryFileTest, NamesReplaceThePlaceholderByATag) {
  const struct {
    std::string_view Template, Extension, Prefix, Suffix;
  } kCases[] = {
      {"Halvern427%d", "params", "Halvern427", ".params"},
      {"pre%spost", "x", "pre", "post.x"},
      {"a%db%sc", "", "a%db", "c"},  // "%s" wins; "%d" stays as written
      {"%s", "", "", ""},
  };
  for (const auto& c : kCases) {
    std::string name;
    TFileStream stream = CreateTemporaryFile(c.Template, c.Extension, name, FFolder.Path());
    ASSERT_TRUE(stream.Valid()) << c.Template;
    const std::string expected =
        FFolder.Path() + std::string(c.Prefix) + "[0-9A-F]{6}" +
        std::regex_replace(std::string(c.Suffix), std::regex("[.%]"), "\\$&");
    EXPECT_TRUE(std::regex_match(name, std::regex(expected))) << c.Template << " gave " << name;
    EXPECT_TRUE(FileExists(name)) << c.Template;
  }
}

// Checks four things: the new file has owner-only read and write permission bits, its descriptor
// is open, close-on-exec is set, and bytes written reach the file unchanged once the stream is
// closed.
TEST_F(TCreateTemporaryFileTest, FileIsPrivateAndWritable) {
  std::string name;
  TFileStream stream = CreateTemporaryFile("t%s", "params", name, FFolder.Path());
  struct stat st {};
  ASSERT_EQ(0, ::stat(name.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  EXPECT_NE(-1, ::fcntl(stream.Handle(), F_GETFD));
  EXPECT_TRUE(::fcntl(stream.Handle(), F_GETFD) & FD_CLOEXEC);
  // The explicit length of 10 keeps the embedded NUL and the "z" after it, which a C string
  // literal alone would cut off.
  stream.Write(std::string("\"a\" \"b\"\0z", 10));
  stream.Close();
  EXPECT_FALSE(stream.Valid());
  EXPECT_EQ(std::string("\"a\" \"b\"\0z", 10), ReadFileBytes(name));
}

// An injected tag generator forces collisions. The first three tags name an existing file, a
// symbolic link and a folder, so creation must move on to the fourth. next ending at 4 shows one
// tag is drawn per attempt. The untouched "keep" text and the absent link target show that no
// existing entry was opened or followed.
TEST_F(TCreateTemporaryFileTest, ExistingNamesAreNeverReused) {
  WriteFileBytes(FFolder / "tAAAAAA.x", "keep");
  ASSERT_EQ(0, ::symlink((FFolder / "target").c_str(), (FFolder / "tBBBBBB.x").c_str()));
  std::filesystem::create_directory(FFolder / "tCCCCCC.x");
  const std::vector<std::string> tags = {"AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD"};
  std::size_t next = 0;
  std::string name;
  TFileStream stream =
      CreateTemporaryFile("t%s", "x", name, FFolder.Path(), [&] { return tags.at(next++); });
  EXPECT_EQ(FFolder / "tDDDDDD.x", name);
  EXPECT_EQ(4u, next);
  stream.Write("new");
  EXPECT_EQ("keep", ReadFileBytes(FFolder / "tAAAAAA.x"));
  EXPECT_FALSE(std::filesystem::exists(FFolder / "target"));  // the link was not followed
}

// 200 files created with generated tags must all have different names.
TEST_F(TCreateTemporaryFileTest, FreshTagsGiveDistinctFiles) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    std::string name;
    (void)CreateTemporaryFile("n%s", "", name, FFolder.Path());
    names.insert(name);
  }
  EXPECT_EQ(200u, names.size());
}

// With no folder argument the file goes into GetTempFolder, which here is redirected through
// TMPDIR. A folder given without a trailing "/" is used as a plain prefix, so "sub" and "x" join
// into "subx", followed by the tag.
TEST_F(TCreateTemporaryFileTest, UsesTheTemporaryFolderAndTheFolderAsGiven) {
  {
    const TScopedEnv env("TMPDIR", FFolder.Path().c_str());
    std::string name;
    (void)CreateTemporaryFile("d%s", "params", name);
    EXPECT_EQ(FFolder.Path(), name.substr(0, FFolder.Path().size()));
  }
  std::filesystem::create_directory(FFolder / "sub");
  std::string name;
  (void)CreateTemporaryFile("x%s", "", name, FFolder / "sub");  // no "/": runs into the name
  // Dropping the last six characters removes the tag; there is no extension to remove.
  EXPECT_EQ(FFolder / "subx", name.substr(0, name.size() - 6));
  EXPECT_TRUE(FileExists(name));
}

// A template without "%s" is an assertion failure, and the output name is cleared before it is
// raised. A missing folder raises EFileCreateError with the attempted name and the system's
// reason. That name ends in "t" plus an eight-character tail: the six tag characters and ".x".
TEST_F(TCreateTemporaryFileTest, FailuresAreReported) {
  std::string name = "stale";
  EXPECT_THROW((void)CreateTemporaryFile("none", "x", name, FFolder.Path()), EAssertionFailed);
  EXPECT_EQ("", name);
  try {
    (void)CreateTemporaryFile("t%s", "x", name, FFolder / "missing/");
    FAIL() << "no exception";
  } catch (const EFileCreateError& e) {
    EXPECT_EQ("Cannot create file \"" + name + "\". No such file or directory", e.Message());
    EXPECT_EQ(FFolder / "missing/t", name.substr(0, name.size() - 8));
    EXPECT_EQ("EFileCreateError", ExceptionClassName(e));
  }
}

// "?" matches one character and "*" matches any run, including an empty one, and ASCII letters
// match regardless of case. "?" matches one whole Cyrillic letter, an empty mask matches nothing,
// and non-ASCII letters differing in case do not match. "*?*?*" needs at least two characters, so
// "ab" matches and "a" does not.
TEST(MatchesMaskTest, WildcardsAndCase) {
  const struct {
    std::string_view Name, Mask;
    bool Expected;
  } kCases[] = {
      {"abc", "a?c", true},     {"ABC", "a*", true},    {"a.txtx", "*.txt", false},
      {"a.TXT", "*.txt", true}, {"", "*", true},        {"ab", "a?c", false},
      {"x", "", false},         {"абв", "?бв", true},   {"a.b.c", "*.*", true},
      {"abc", "*c*", true},     {"abcbc", "*bc", true}, {"ab", "*?*?*", true},
      {"a", "*?*?*", false},    {".hidden", "*", true}, {"Ünï", "ünï", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.Expected, MatchesMask(c.Name, c.Mask)) << c.Name << " ~ " << c.Mask;
}

class TFindFilesTest : public ::testing::Test {
 protected:
  // Builds one folder holding regular files that vary in extension and case, a hidden file, a
  // folder named like a file, links to a file, to nothing and to a folder, and a named pipe, so
  // each listing rule can be checked against each kind of entry.
  void SetUp() override {
    for (const char* name : {"a.txt", "B.TXT", "c.txtx", ".hidden.txt", "a.txx", "noext"})
      WriteFileBytes(FFolder / name, "x");
    std::filesystem::create_directory(FFolder / "sub.txt");
    ASSERT_EQ(0, ::symlink("a.txt", (FFolder / "link.txt").c_str()));
    ASSERT_EQ(0, ::symlink("missing", (FFolder / "dangling.txt").c_str()));
    ASSERT_EQ(0, ::symlink("sub.txt", (FFolder / "dirlink.txt").c_str()));
    ASSERT_EQ(0, ::mkfifo((FFolder / "fifo.txt").c_str(), 0600));
  }

  TTestFolder FFolder;
};

// Folders, links to folders and dangling links are left out. The hidden file, the link to a file
// and the pipe are listed, and "c.txtx" fails the mask.
TEST_F(TFindFilesTest, ListsFilesOfEveryKindButFolders) {
  TStringList list;
  EXPECT_EQ(5, FindFiles(FFolder.Path(), "*.txt", &list, false, true));
  EXPECT_EQ((std::set<std::string>{"a.txt", "B.TXT", ".hidden.txt", "link.txt", "fifo.txt"}),
            AsSet(list));
}

// Judging by the results, the fourth argument prefixes the folder and the fifth keeps the
// extension: with (true, false), "a.txt" becomes the folder plus "a". Found names are appended, so
// the earlier "kept" entry survives. The name "noext" is matched by the mask "NOEXT" regardless of
// case, and a null list still returns the count.
TEST_F(TFindFilesTest, FlagsShapeTheNames) {
  TStringList list = {"kept"};
  EXPECT_EQ(2, FindFiles(FFolder.Path(), "?.txt", &list, true, false));
  EXPECT_EQ((std::set<std::string>{"kept", FFolder / "a", FFolder / "B"}), AsSet(list));
  list.clear();
  EXPECT_EQ(1, FindFiles(FFolder.Path(), "NOEXT", &list, true, true));
  EXPECT_EQ(TStringList{FFolder / "noext"}, list);
  list.clear();
  EXPECT_EQ(1, FindFiles(FFolder.Path(), "noext", &list, false, false));
  EXPECT_EQ(TStringList{"noext"}, list);
  EXPECT_EQ(5, FindFiles(FFolder.Path(), "*.txt", nullptr, true, true));
}

// The six results are the five ".txt" entries plus "a.txx"; "c.txtx" fails the mask itself. "a.*"
// matches both "a" files whatever their extension.
TEST_F(TFindFilesTest, ExtensionFilterOnlyForAPlainExtensionMask) {
  TStringList list;
  // "*.tx?" has a wildcard after "*.": no filter, so a.txx passes with the .txt files.
  EXPECT_EQ(6, FindFiles(FFolder.Path(), "*.tx?", &list, false, true));
  EXPECT_TRUE(AsSet(list).count("a.txx"));
  EXPECT_FALSE(AsSet(list).count("c.txtx"));
  list.clear();
  EXPECT_EQ(2, FindFiles(FFolder.Path(), "a.*", &list, false, true));
  EXPECT_EQ((std::set<std::string>{"a.txt", "a.txx"}), AsSet(list));
}

// A missing folder and a mask that matches nothing both return 0 and leave the list empty. An
// empty folder, a folder path without a trailing "/" and an empty mask are assertion failures.
TEST_F(TFindFilesTest, MissingFolderGivesNothingAndPreconditionsHold) {
  TStringList list;
  EXPECT_EQ(0, FindFiles(FFolder / "missing/", "*", &list, true, true));
  EXPECT_EQ(0, FindFiles(FFolder.Path(), "*.none", &list, true, true));
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(FindFiles("", "*", &list, true, true), EAssertionFailed);
  EXPECT_THROW(FindFiles(FFolder / "sub.txt", "*", &list, true, true), EAssertionFailed);
  EXPECT_THROW(FindFiles(FFolder.Path(), "", &list, true, true), EAssertionFailed);
}

// Tab, NUL, other characters below 0x20, the double quote, "<", ">" and "|" make a path invalid.
// Spaces, ":", "*", "?", Cyrillic text, DEL and the empty path pass. ValidatePathChars raises
// EInvalidPath with a fixed message exactly when HasInvalidPathChars is true.
TEST(PathCharsTest, ControlCharactersQuotesAnglesAndBarAreRefused) {
  const struct {
    std::string_view Path;
    bool Invalid;
  } kCases[] = {
      {"/opt/porvane-2.1/app", false},
      {"/a b/c:d*?", false},
      {"/путь/файл", false},
      {"", false},
      {"/a\tb", true},
      {std::string_view("/a\0b", 4), true},
      {"/a\x1f", true},
      {"/a\"b", true},
      {"/a<b", true},
      {"/a>b", true},
      {"/a|b", true},
      {"/a\x7f", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.Invalid, HasInvalidPathChars(c.Path)) << c.Path;
    if (c.Invalid) {
      try {
        ValidatePathChars(c.Path);
        ADD_FAILURE() << "no exception for " << c.Path;
      } catch (const EInvalidPath& e) {
        EXPECT_EQ("Invalid characters in path", e.Message());
      }
    } else {
      EXPECT_NO_THROW(ValidatePathChars(c.Path)) << c.Path;
    }
  }
}

class TForceDirectoriesTest : public ::testing::Test {
 protected:
  TTestFolder FFolder;
};

// Every missing level is created and doubled delimiters are tolerated. Calling again on an
// existing tree, or with an empty path, raises nothing.
TEST_F(TForceDirectoriesTest, CreatesEveryMissingFolder) {
  ForceDirectories(FFolder / "a/b/c/");
  EXPECT_TRUE(std::filesystem::is_directory(FFolder / "a/b/c"));
  ForceDirectories(FFolder / "a//x/y");
  EXPECT_TRUE(std::filesystem::is_directory(FFolder / "a/x/y"));
  EXPECT_NO_THROW(ForceDirectories(FFolder / "a/b/c/"));  // existing ones are fine
  EXPECT_NO_THROW(ForceDirectories(""));
}

// Refusals by the system pass silently. Examples are a file standing where a folder is needed and
// a 4095-byte path that passes the length check; nothing is created and nothing is raised.
TEST_F(TForceDirectoriesTest, OtherFailuresPassSilently) {
  WriteFileBytes(FFolder / "file", "x");
  EXPECT_NO_THROW(ForceDirectories(FFolder / "file/sub/"));
  EXPECT_FALSE(std::filesystem::exists(FFolder / "file/sub"));
  // 4095 bytes pass the check; the system's own refusal is not reported.
  EXPECT_NO_THROW(
      ForceDirectories(FFolder.Path() + std::string(4095 - FFolder.Path().size(), 'n')));
}

// Paths of 4096 bytes or more, and paths with refused characters, raise EInvalidPath before
// anything is created; the final emptiness check confirms this. Failure output prints only the
// part after the test folder.
TEST_F(TForceDirectoriesTest, TooLongOrInvalidPathsRaise) {
  const struct {
    std::string Path, Message;
  } kCases[] = {
      {FFolder.Path() + std::string(4096 - FFolder.Path().size(), 'n'),
       "The specified path is too long"},
      {FFolder / "a\x01/b", "Invalid characters in path"},
      {FFolder / "a|b", "Invalid characters in path"},
      {FFolder / "a\"b", "Invalid characters in path"},
      {FFolder / "<a>", "Invalid characters in path"},
  };
  for (const auto& c : kCases) {
    try {
      ForceDirectories(c.Path);
      ADD_FAILURE() << "no exception for " << c.Path.substr(FFolder.Path().size());
    } catch (const EInvalidPath& e) {
      EXPECT_EQ(c.Message, e.Message()) << c.Path.substr(FFolder.Path().size());
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(FFolder.Path()));  // nothing was created
}

class TDeleteFileTest : public ::testing::Test {
 protected:
  // The message DeleteFile raises for AName, or "" when it raises nothing.
  static std::string DeleteError(const std::string& AName) {
    try {
      DeleteFile(AName);
      return "";
    } catch (const EInOutError& e) {
      EXPECT_EQ("EInOutError", ExceptionClassName(e));
      return e.Message();
    }
  }

  TTestFolder FFolder;
};

// After one successful delete, three more attempts each raise EInOutError: the same name again, a
// name under a missing folder, and a folder. The message quotes the name and appends the system's
// reason text.
TEST_F(TDeleteFileTest, DeletesAFileAndReportsWhatIsMissingOrAFolder) {
  WriteFileBytes(FFolder / "f", "x");
  EXPECT_EQ("", DeleteError(FFolder / "f"));
  EXPECT_FALSE(std::filesystem::exists(FFolder / "f"));
  std::filesystem::create_directory(FFolder / "d");
  const struct {
    std::string Name, Reason;
  } kCases[] = {
      {FFolder / "f", "No such file or directory"},
      {FFolder / "missing/f", "No such file or directory"},
      {FFolder / "d", "Is a directory"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ("Cannot delete file \"" + c.Name + "\". " + c.Reason, DeleteError(c.Name)) << c.Name;
}

// A read-only parent folder blocks the removal. The test is skipped for root, whose deletes are
// not limited by permission bits. Write permission is given back at the end so the folder's
// contents can be removed again.
TEST_F(TDeleteFileTest, RefusedPermissionIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may delete anything";
  std::filesystem::create_directory(FFolder / "ro");
  WriteFileBytes(FFolder / "ro/f", "x");
  ::chmod((FFolder / "ro").c_str(), 0555);
  EXPECT_EQ("Cannot delete file \"" + (FFolder / "ro/f") + "\". Permission denied",
            DeleteError(FFolder / "ro/f"));
  ::chmod((FFolder / "ro").c_str(), 0755);
}

// FileExists follows symbolic links and is true only for an entry that is not a folder. A link to
// a file counts; a link to a folder or to nothing does not.
TEST(FileExistsTest, FollowsLinksAndRefusesFolders) {
  TTestFolder folder;
  WriteFileBytes(folder / "f", "x");
  std::filesystem::create_directory(folder / "d");
  ASSERT_EQ(0, ::symlink("f", (folder / "lf").c_str()));
  ASSERT_EQ(0, ::symlink("d", (folder / "ld").c_str()));
  ASSERT_EQ(0, ::symlink("none", (folder / "dangling").c_str()));
  const struct {
    std::string Name;
    bool Expected;
  } kCases[] = {
      {"f", true}, {"d", false}, {"lf", true}, {"ld", false}, {"dangling", false}, {"none", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.Expected, FileExists(folder / c.Name)) << c.Name;
}

}  // namespace
}  // namespace gw::common
