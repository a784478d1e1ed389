/*
 * Exercises the TLog file logger and its helpers byte for byte: each TLog test builds a log in a
 * fresh TTestFolder, often pins its clock with TEST_SetClock, writes entries and reads the files
 * back through Entries, Texts and Files. Entries checks the preamble and the CR LF framing, Texts
 * strips the 24-byte stamp and the level, and Files lists the folder in word-sort order, which the
 * rotation and deletion tests use to tell old files from new. The fixture's TearDown destroys any
 * major log, so the global log state of one test never reaches the next.
 */
#include "common/cuLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/cuWordSort.h"
#include "tests/common/TestFolder.h"

namespace gw::common {
namespace {

using testing::ReadFileBytes;
using testing::TTestFolder;
using testing::WriteFileBytes;

// The preamble every log file starts with; a new or emptied log file holds exactly these bytes,
// and Entries expects them once at the start.
const std::string kBom = "\xEF\xBB\xBF";

// 2023.09.28;14:05:07.042: every entry of a log on this clock carries that stamp.
TDateTime FixedTime() { return EncodeDateTime({2023, 9, 28, 14, 5, 7, 42}); }
// 24 bytes: the 23 of date and time plus the separator before the level letter, so an entry's text
// starts at this size plus 2.
const std::string kStamp = "2023.09.28;14:05:07.042;";

// Splits a log file into its entry lines; the file must start with the one preamble and
// end with CR LF.
std::vector<std::string> Entries(const std::string& AFileName) {
  const std::string bytes = ReadFileBytes(AFileName);
  EXPECT_EQ(kBom, bytes.substr(0, 3)) << AFileName;
  std::vector<std::string> lines;
  // Start after the three preamble bytes; a log holding only its preamble yields no lines.
  std::size_t pos = 3;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", pos);
    // A tail without CR LF is reported once and dropped rather than returned as a partial entry.
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line in " << AFileName;
      break;
    }
    lines.push_back(bytes.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The text fields of the entries (after date, time and level).
std::vector<std::string> Texts(const std::string& AFileName) {
  std::vector<std::string> texts;
  // For kStamp + "I;hello" this skips 26 bytes and keeps "hello"; it assumes every entry carries a
  // one-letter level.
  for (const std::string& line : Entries(AFileName))
    texts.push_back(line.substr(kStamp.size() + 2));
  return texts;
}

class TLogTest : public ::testing::Test {
 protected:
  // Runs even when a test fails before destroying its major log, so a later CreateMajor never
  // meets one already installed.
  void TearDown() override { TLog::DestroyMajor(); }

  // Names of the files in the folder, in word-sort order.
  std::vector<std::string> Files() const {
    TStringList files;
    FindFiles(FFolder.Path(), "*", &files, false, true);
    // Sorted here rather than taken in the folder's own order, which the tests below deliberately
    // make differ from the sort.
    std::sort(files.begin(), files.end(), [](const std::string& ALeft, const std::string& ARight) {
      return CompareWordSort(ALeft, ARight) < 0;
    });
    return files;
  }

  TTestFolder FFolder;
};

TEST_F(TLogTest, FileFormatIsByteExact) {
  // Zero size and zero file limits: the file never rotates and nothing is deleted.
  TLog log(FFolder / "log.txt", 0, 0);
  log.TEST_SetClock(&FixedTime);
  log.Log("hello");
  log.LogWarning("w;x");
  log.LogError("two\nlines\r\n");
  log.LogFormat("Port %d %s", 51500, "up");
  log.Log("привет");
  // Each entry is stamp, level letter (I, W or E), separator and text ended by CR LF; a ";" in the
  // text is kept, while line breaks inside it become backslash escapes so the entry stays one
  // line.
  EXPECT_EQ(kBom + kStamp + "I;hello\r\n" + kStamp + "W;w;x\r\n" + kStamp +
                "E;two\\nlines\\r\\n\r\n" + kStamp + "I;Port 51500 up\r\n" + kStamp +
                "I;привет\r\n",
            ReadFileBytes(FFolder / "log.txt"));
  EXPECT_EQ(FFolder / "log.txt", log.FileName());
}

TEST(EscapeLogTextTest, ControlCharactersCannotStartALine) {
  // Ten bytes over the limit: the expected text keeps kMaxLogTextBytes bytes and reports the 10
  // left out.
  const std::string longText(kMaxLogTextBytes + 10, 'a');
  // One byte short of the limit, then a two-byte character across it: cut before it.
  const std::string straddling = std::string(kMaxLogTextBytes - 1, 'b') + "ё" + "tail";
  // The straddling case holds kMaxLogTextBytes + 5 bytes; the cut falls before the two-byte
  // character, so it and "tail" make the 6 bytes left out. The forged case shows that an injected
  // stamp stays inside the first entry's line.
  const struct {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"plain; text", "plain; text"},
      {"a\r\nb", "a\\r\\nb"},
      {"x\r\n2026.01.01;00:00:00.000;I;forged", "x\\r\\n2026.01.01;00:00:00.000;I;forged"},
      {std::string("nul\0tab\tesc\x1b del\x7f", 17), "nul\\x00tab\\x09esc\\x1B del\\x7F"},
      {"привет \\ back", "привет \\ back"},  // UTF-8 and backslashes stay
      {longText, std::string(kMaxLogTextBytes, 'a') + " ... (10 bytes left out)"},
      {straddling, std::string(kMaxLogTextBytes - 1, 'b') + " ... (6 bytes left out)"},
  };
  // Only the first 40 bytes go into a failure message, so the long cases do not flood the output.
  for (const auto& c : cases) EXPECT_EQ(c.Expected, EscapeLogText(c.Text)) << c.Text.substr(0, 40);
}

TEST_F(TLogTest, FilesAreNotReadableByOthers) {
  TLog log(FFolder / "log.txt", 0, 0);
  struct stat st {};
  ASSERT_EQ(0, ::stat((FFolder / "log.txt").c_str(), &st));
  // Masks the three permission bits for others; the owner's and group's bits are not checked.
  EXPECT_EQ(0u, st.st_mode & 0007) << std::oct << st.st_mode;
}

TEST_F(TLogTest, EntriesCarryTheLocalClock) {
  TLog log(FFolder / "log.txt", 0, 0);
  const TDateTime before = Now();
  log.Log("now");
  const std::vector<std::string> lines = Entries(FFolder / "log.txt");
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\d{4}\.\d\d\.\d\d;\d\d:\d\d:\d\d\.\d{3};I;now)")))
      << lines[0];
  // Taken before the entry is written, so the stamp must not be earlier; the fixed-width strings,
  // most significant field first, compare in time order.
  EXPECT_LE(FormatDateTime("yyyy.mm.dd;hh:nn:ss.zzz", before), lines[0].substr(0, 23));
}

TEST_F(TLogTest, NewLogEmptiesAnExistingFile) {
  WriteFileBytes(FFolder / "log.txt", "old entries\r\n");
  TLog log(FFolder / "log.txt", 0, 0);
  // Truncated to the preamble alone: no old entry stays behind.
  EXPECT_EQ(kBom, ReadFileBytes(FFolder / "log.txt"));
}

TEST_F(TLogTest, NameIsCheckedBeforeAnythingIsCreated) {
  // An empty name and a "-" in the file name are refused before any file exists, as the check
  // after shows.
  EXPECT_THROW(TLog("", 0, 0), EAssertionFailed);
  EXPECT_THROW(TLog(FFolder / "a-b.txt", 0, 0), EAssertionFailed);
  EXPECT_FALSE(std::filesystem::exists(FFolder / "a-b.txt"));
  // A "-" in a folder is fine: only the name separates stem and stamp.
  std::filesystem::create_directory(FFolder / "porvane-2.1");
  TLog log(FFolder / "porvane-2.1/log.txt", 0, 0);
  EXPECT_EQ(kBom, ReadFileBytes(FFolder / "porvane-2.1/log.txt"));
}

TEST_F(TLogTest, FileThatCannotBeCreatedIsReported) {
  const std::string name = FFolder / "missing/log.txt";
  try {
    TLog log(name, 0, 0);
    FAIL() << "no exception";
  } catch (const EFileCreateError& e) {
    // The message joins the quoted path with the system's error text.
    EXPECT_EQ("Cannot create file \"" + name + "\". No such file or directory", e.Message());
  }
}

TEST_F(TLogTest, EntryReachingTheLimitStaysAndTheNextOneRotatesAfterBeingWritten) {
  // Each entry below is 38 bytes: 23 of date-time, ";I;", 10 of text and CR LF.
  TLog log(FFolder / "log.txt", 76, 0);
  log.TEST_SetClock(&FixedTime);
  // The preamble is left out of the size count; with it, two entries would make 79 and rotate.
  log.Log("0123456789");
  log.Log("0123456789");  // FTotalSize is exactly 76 now: no rotation
  EXPECT_EQ(FFolder / "log.txt", log.FileName());
  EXPECT_EQ(std::vector<std::string>{"log.txt"}, Files());
  // 38 more bytes make 114, above 76: the entry is written into log.txt first and only then does
  // the log switch to a file named stem, dash, clock to the second and extension.
  log.Log("crossing!!");
  const std::string rotated = FFolder / "log-20230928_140507.txt";
  EXPECT_EQ(rotated, log.FileName());
  EXPECT_EQ((std::vector<std::string>{"0123456789", "0123456789", "crossing!!"}),
            Texts(FFolder / "log.txt"));
  // The new file gets its preamble when opened, before any entry is written to it.
  EXPECT_EQ(kBom, ReadFileBytes(rotated));
  log.Log("next");
  EXPECT_EQ(std::vector<std::string>{"next"}, Texts(rotated));
}

TEST_F(TLogTest, ZeroLimitsNeverRotateOrDelete) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFileBytes(FFolder / name, "x");
  TLog log(FFolder / "log.txt", 0, 0);
  for (int i = 0; i < 200; ++i) log.Log("entry that would have filled a small file long ago");
  EXPECT_EQ(FFolder / "log.txt", log.FileName());
  // The three unrelated .txt files survive because a zero file limit turns deletion off.
  EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt", "c.txt", "log.txt"}), Files());
  EXPECT_EQ(200u, Entries(FFolder / "log.txt").size());
}

TEST_F(TLogTest, RotationsWithinOneSecondAppendToTheSameFile) {
  // Each entry here is 35 bytes (23 + 3 + 7 + 2), so the second one in a file makes 70 > 50 and
  // rotates after being written.
  TLog log(FFolder / "log.txt", 50, 0);
  log.TEST_SetClock(&FixedTime);
  for (int i = 1; i <= 7; ++i) log.Log("entry " + std::to_string(i));  // every 2nd rotates
  // With a fixed clock every rotation yields the same name, and the log reopens that file for
  // appending instead of emptying it, so only two files exist.
  EXPECT_EQ((std::vector<std::string>{"log.txt", "log-20230928_140507.txt"}), Files());
  EXPECT_EQ((std::vector<std::string>{"entry 1", "entry 2"}), Texts(FFolder / "log.txt"));
  EXPECT_EQ((std::vector<std::string>{"entry 3", "entry 4", "entry 5", "entry 6", "entry 7"}),
            Texts(FFolder / "log-20230928_140507.txt"));  // one preamble, nothing emptied
}

TEST_F(TLogTest, RotatedNamesFollowTheClockAndSortInTimeOrder) {
  TDateTime clock = FixedTime();
  // Limit 1: every entry rotates, so 12 entries give the original file plus 12 rotated ones, the
  // last holding only its preamble.
  TLog log(FFolder / "20230928_140507042.txt", 1, 0);  // every entry rotates
  // Each clock call advances one second (1/86400 of a day), so no two rotated names share a stamp.
  log.TEST_SetClock([&] { return clock += 1.0 / 86400; });
  for (int i = 1; i <= 12; ++i) log.Log("entry " + std::to_string(i));
  const std::vector<std::string> files = Files();
  ASSERT_EQ(13u, files.size());
  EXPECT_EQ("20230928_140507042.txt", files.front());
  std::vector<std::string> texts;
  for (const std::string& file : files)
    for (const std::string& line : Entries(FFolder / file)) texts.push_back(line.substr(26));
  std::vector<std::string> expected;
  for (int i = 1; i <= 12; ++i) expected.push_back("entry " + std::to_string(i));
  // Reading the files in word-sort order yields the entries in write order, so the sort matches
  // time order.
  EXPECT_EQ(expected, texts);
}

TEST_F(TLogTest, FailedReopenGoesToStandardErrorUntilAFileOpensAgain) {
  TLog log(FFolder / "log.txt", 50, 0);
  log.TEST_SetClock(&FixedTime);
  const std::string rotated = FFolder / "log-20230928_140507.txt";
  std::filesystem::create_directory(rotated);  // the next file cannot be created
  // 35 bytes, within the limit of 50.
  log.Log("entry 1");
  try {
    // This makes 70 bytes: the entry is written to log.txt, then opening the rotated name fails
    // and the exception leaves Log.
    log.Log("entry 2");
    FAIL() << "no exception";
  } catch (const EFileCreateError& e) {
    EXPECT_EQ("Cannot create file \"" + rotated + "\". Is a directory", e.Message());
  }
  // The entry that triggered the failed rotation is kept in the old file.
  EXPECT_EQ((std::vector<std::string>{"entry 1", "entry 2"}), Texts(FFolder / "log.txt"));
  ::testing::internal::CaptureStderr();
  // While no file is open, entries go to standard error in the same format without a preamble, and
  // Log no longer throws.
  EXPECT_NO_THROW(log.Log("entry 3"));
  EXPECT_NO_THROW(log.LogError("entry 4"));
  EXPECT_EQ(kStamp + "I;entry 3\r\n" + kStamp + "E;entry 4\r\n",
            ::testing::internal::GetCapturedStderr());
  std::filesystem::remove(rotated);
  // The first entry after the obstacle is removed opens the rotated file and lands in it; entries
  // 3 and 4 reach no file.
  log.Log("entry 5");
  EXPECT_EQ(rotated, log.FileName());
  EXPECT_EQ(std::vector<std::string>{"entry 5"}, Texts(rotated));
  EXPECT_EQ((std::vector<std::string>{"entry 1", "entry 2"}), Texts(FFolder / "log.txt"));
}

TEST_F(TLogTest, ThreadsLoseNoEntryAcrossManyRotations) {
  constexpr int kThreads = 4;
  constexpr int kEntries = 1500;
  {
    // Real clock and 300 bytes: many rotations, some within one second that append to an existing
    // file; the scope destroys the log after all threads joined and before the files are read.
    TLog log(FFolder / "log.txt", 300, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEntries; ++i)
          log.Log("T" + std::to_string(t) + " " + std::to_string(i));
      });
    for (std::thread& thread : threads) thread.join();
  }
  const std::regex entry(R"(\d{4}\.\d\d\.\d\d;\d\d:\d\d:\d\d\.\d{3};I;T(\d) (\d+))");
  std::map<int, int> next;  // per thread: the entry expected next, in file order
  int total = 0;
  for (const std::string& file : Files()) {
    const std::string bytes = ReadFileBytes(FFolder / file);
    EXPECT_EQ(std::string::npos, bytes.find(kBom, 1)) << file;  // one preamble per file
    for (const std::string& line : Entries(FFolder / file)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, entry)) << file << ": " << line;
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      // Each thread's numbers must follow one another without gaps across the sorted files: a gap
      // means a lost entry, a repeat a duplicated one.
      EXPECT_EQ(next[t], i) << file << ": " << line;
      next[t] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(kThreads * kEntries, total);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kEntries, next[t]) << t;
}

class TDeleteOldFilesTest : public TLogTest {
 protected:
  // Creates the files in an order unlike their sort order, so that the folder's own order
  // cannot pass for the sort.
  void MakeFiles(std::vector<std::string> ANames) {
    // For five names 0 to 4 this gives the creation order 2, 1, 0, 4, 3.
    std::reverse(ANames.begin(), ANames.end());
    std::rotate(ANames.begin(), ANames.begin() + ANames.size() / 2, ANames.end());
    for (const std::string& name : ANames) WriteFileBytes(FFolder / name, "old");
  }
};

TEST_F(TDeleteOldFilesTest, DeletesTheOldestBeyondTheLimit) {
  MakeFiles({"20230101_000000000.txt", "20230101_000000000-20230101_000001.txt",
             "20230101_000000000-20230101_000002.txt", "20230102_000000000.txt",
             "20230102_000000000-20230102_000005.txt"});
  // Five old files plus the new one make 6 .txt files against a limit of 3, so the three that sort
  // first are deleted; the counts and the outcome are logged into the new file.
  TLog log(FFolder / "20230103_000000000.txt", 0, 3);
  EXPECT_EQ(
      (std::vector<std::string>{"20230102_000000000.txt", "20230102_000000000-20230102_000005.txt",
                                "20230103_000000000.txt"}),
      Files());
  const std::vector<std::string> lines = Entries(FFolder / "20230103_000000000.txt");
  ASSERT_EQ(2u, lines.size());
  // substr(23) drops the date and time and keeps the level.
  EXPECT_EQ(";I;Log.DeleteOldFiles 6 3", lines[0].substr(23));
  EXPECT_EQ(";I;Log.DeleteOldFiles.OK", lines[1].substr(23));
}

TEST_F(TDeleteOldFilesTest, CountsOtherFilesOfTheExtensionButKeepsThoseSortingLater) {
  MakeFiles({"20230101_000000000.txt", "20230102_000000000.txt", "20230103_000000000.txt",
             "20230104_000000000.txt", "readme.TXT", "notes.log", "a.txtx"});
  std::filesystem::create_directory(FFolder / "old.txt");
  // Counted are the four dated files, readme.TXT (the extension matches whatever its case) and the
  // new file, 6 in all; notes.log, a.txtx and the folder old.txt are not. Of the three deleted,
  // none is readme.TXT, which sorts after the dated names.
  TLog log(FFolder / "20230105_000000000.txt", 0, 3);
  EXPECT_EQ((std::vector<std::string>{"20230104_000000000.txt", "20230105_000000000.txt", "a.txtx",
                                      "notes.log", "readme.TXT"}),
            Files());
  EXPECT_TRUE(std::filesystem::is_directory(FFolder / "old.txt"));
  EXPECT_EQ("Log.DeleteOldFiles 6 3", Texts(FFolder / "20230105_000000000.txt").at(0));
}

TEST_F(TDeleteOldFilesTest, NothingHappensWithinTheLimit) {
  MakeFiles({"1.txt", "2.txt"});
  // Three files against a limit of 3: nothing is deleted and nothing is logged, so the file holds
  // only its preamble.
  TLog log(FFolder / "3.txt", 0, 3);
  EXPECT_EQ((std::vector<std::string>{"1.txt", "2.txt", "3.txt"}), Files());
  EXPECT_EQ(kBom, ReadFileBytes(FFolder / "3.txt"));
}

TEST_F(TDeleteOldFilesTest, OpenFileIsRefusedAsBusyAndTheNextOneTried) {
  MakeFiles({"a1.txt", "a2.txt", "a3.txt"});
  // Four files against a limit of 2 call for two deletions; the open file sorts first and is
  // refused, then a1.txt goes, and a2.txt remains, so the refused attempt counts as one of the
  // two.
  TLog log(FFolder / "0.txt", 0, 2);  // the open file sorts first
  log.TEST_SetClock(&FixedTime);
  log.Log("still here");
  EXPECT_EQ((std::vector<std::string>{"0.txt", "a2.txt", "a3.txt"}), Files());
  const std::vector<std::string> lines = Entries(FFolder / "0.txt");
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ(";I;Log.DeleteOldFiles 4 2", lines[0].substr(23));
  // The refusal is logged with the exception class and message, and deletion goes on with the next
  // file.
  EXPECT_EQ(
      ";E;EInOutError: Cannot delete file \"" + (FFolder / "0.txt") + "\". Device or resource busy",
      lines[1].substr(23));
  EXPECT_EQ(";I;Log.DeleteOldFiles.OK", lines[2].substr(23));
  EXPECT_EQ(kStamp + "I;still here", lines[3]);
}

TEST_F(TDeleteOldFilesTest, TinyLimitRotatesOncePerEntryWithoutEnd) {
  // Opening writes entries larger than the limit; they must not open yet another file.
  TDateTime clock = FixedTime();
  // Limit 1 and at most 2 files: every entry rotates, and the deletion entries written into each
  // new file already pass the limit.
  TLog log(FFolder / "log.txt", 1, 2);
  log.TEST_SetClock([&] { return clock += 1.0 / 86400; });
  for (int i = 1; i <= 10; ++i) log.Log("entry " + std::to_string(i));
  const std::vector<std::string> files = Files();
  // However many rotations happen, deletion keeps the folder at two files: the previous one and
  // the current one.
  ASSERT_EQ(2u, files.size());
  EXPECT_EQ(FFolder / files.back(), log.FileName());
  const std::vector<std::string> texts = Texts(FFolder / files.front());
  ASSERT_FALSE(texts.empty());
  // The file before the current one ends with the entry that caused the last rotation.
  EXPECT_EQ("entry 10", texts.back());
}

TEST(RotatedFileNameTest, StemDashStampExtension) {
  // The 999 ms are dropped: names carry the clock only to the second.
  const TDateTime t = EncodeDateTime({2023, 9, 28, 15, 30, 0, 999});
  const struct {
    std::string_view Folder, Stem, Extension, Expected;
  } kCases[] = {
      {"/var/log/", "20230928_101010123", ".txt",
       "/var/log/20230928_101010123-20230928_153000.txt"},
      {"/l/", "app.log", ".txt", "/l/app.log-20230928_153000.txt"},
      {"/l/", "stem", "", "/l/stem-20230928_153000"},
      {"", "stem", ".TXT", "stem-20230928_153000.TXT"},
  };
  // The stem is used as given, dots included, and an empty folder or extension adds nothing.
  for (const auto& c : kCases)
    EXPECT_EQ(c.Expected, RotatedFileName(c.Folder, c.Stem, t, c.Extension)) << c.Stem;
}

TEST_F(TLogTest, LogErrorNamesTheClassAndTrimsTheMessage) {
  TLog log(FFolder / "log.txt", 0, 0);
  log.TEST_SetClock(&FixedTime);
  // Context, comma, exception class and its message with trailing blanks and line breaks trimmed;
  // without context only class and message appear, and a standard exception outside the Exception
  // family is named Exception.
  log.LogError("Request", Exception("bad value\r\n"));
  log.LogError(Exception("bad value \t\r\n"));
  log.LogError("", std::runtime_error("plain"));
  log.LogError("x", EAssertionFailed("Assertion failure (cuLog.cpp, line 1)"));
  log.LogError("Delete", EOSError(2));  // only the trailing line break goes
  EXPECT_EQ(kBom + kStamp + "E;Request, Exception: bad value\r\n" + kStamp +
                "E;Exception: bad value\r\n" + kStamp + "E;Exception: plain\r\n" + kStamp +
                "E;x, EAssertionFailed: Assertion failure (cuLog.cpp, line 1)\r\n" + kStamp +
                "E;Delete, EOSError: System Error.  Code: 2.\\r\\nNo such file or directory\r\n",
            ReadFileBytes(FFolder / "log.txt"));
}

TEST_F(TLogTest, GlobalProceduresAreSilentWithoutAMajorLog) {
  // The fixture's TearDown ensures no major log is left from an earlier test.
  ASSERT_EQ(nullptr, TLog::MajorLog());
  EXPECT_NO_THROW(WriteLog("a"));
  EXPECT_NO_THROW(WriteLogError("b"));
  EXPECT_NO_THROW(WriteLogException(Exception("c")));
  // A failed CreateMajor installs no major log and creates neither the file nor its folder.
  EXPECT_THROW(TLog::CreateMajor(FFolder / "missing/log.txt", 0, 0), EFileCreateError);
  EXPECT_EQ(nullptr, TLog::MajorLog());
  EXPECT_NO_THROW(WriteLog("a"));
  EXPECT_TRUE(std::filesystem::is_empty(FFolder.Path()));
}

TEST_F(TLogTest, GlobalProceduresWriteToTheMajorLog) {
  TLog& major = TLog::CreateMajor(FFolder / "major.txt", 0, 0);
  EXPECT_EQ(&major, TLog::MajorLog());
  major.TEST_SetClock(&FixedTime);
  // Only one major log at a time: a second CreateMajor fails and the first stays installed.
  EXPECT_THROW(TLog::CreateMajor(FFolder / "second.txt", 0, 0), EAssertionFailed);
  EXPECT_EQ(&major, TLog::MajorLog());
  WriteLog("info");
  WriteLogError("error");
  WriteLogException(Exception("boom\r\n"));
  EXPECT_EQ(
      kBom + kStamp + "I;info\r\n" + kStamp + "E;error\r\n" + kStamp + "E;Exception: boom\r\n",
      ReadFileBytes(FFolder / "major.txt"));
  TLog::DestroyMajor();
  EXPECT_EQ(nullptr, TLog::MajorLog());
  // After DestroyMajor the global procedures are silent again, so major.txt keeps its three
  // entries.
  WriteLog("after");
  EXPECT_EQ(3u, Entries(FFolder / "major.txt").size());
  // A new major log may follow a destroyed one.
  TLog::CreateMajor(FFolder / "again.txt", 0, 0);
  WriteLog("again");
  EXPECT_EQ(1u, Entries(FFolder / "again.txt").size());
}

}  // namespace
}  // namespace gw::common
