// soakLogRotation: the log writer moved on to a new file many times while eight threads
// write; every entry must be found exactly once, whole, across the files.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <unordered_map>

#include "common/cuDateTime.h"
#include "common/cuLog.h"
#include "soak/soakSupport.h"

namespace gw::soak {

namespace {

constexpr int kWriters = 8;
// Entries are exactly kLineBytes long, so a file takes kEntriesPerFile before it passes
// kMaxSize and the next entry goes to a new one.
constexpr std::int64_t kMaxSize = 2000;
constexpr std::size_t kLineBytes = 100;
constexpr long kEntriesPerFile = kMaxSize / kLineBytes + 1;

// "w<writer>-<number>-" padded with dots to the line's length.
std::string EntryText(int AWriter, long ANumber) {
  std::string text = "w" + std::to_string(AWriter) + "-" + std::to_string(ANumber) + "-";
  // yyyy.mm.dd;hh:nn:ss.zzz;I; before, CR LF after
  text.resize(kLineBytes - 26 - 2, '.');
  return text;
}

struct TFolderReading {
  std::size_t Files = 0;
  std::size_t Lines = 0;
  std::size_t Torn = 0;      // lines that are no whole entry
  std::size_t BadStart = 0;  // files without the preamble
  std::unordered_map<std::string, int> Seen;
};

TFolderReading ReadFolder(const fs::path& AFolder) {
  TFolderReading reading;
  static const std::regex kLine(
      "\\d{4}\\.\\d\\d\\.\\d\\d;\\d\\d:\\d\\d:\\d\\d\\.\\d{3};I;(w\\d+-\\d+-)\\.+");
  for (const auto& entry : fs::directory_iterator(AFolder)) {
    ++reading.Files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    if (text.rfind("\xEF\xBB\xBF", 0) != 0)
      ++reading.BadStart;
    else
      text.erase(0, 3);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      ++reading.Lines;
      const std::string line = text.substr(start, end - start);
      std::smatch match;
      if (line.size() != kLineBytes - 2 || !std::regex_match(line, match, kLine)) {
        ++reading.Torn;
        continue;
      }
      ++reading.Seen[match[1]];
    }
    if (start != text.size()) ++reading.Torn;  // a piece without its line end
  }
  return reading;
}

// Writes AEntries entries from kWriters threads into a new log in AFolder and checks the
// files; AClock, when set, is the log's clock.
void WriteAndCheck(TCheck& ACheck, const fs::path& AFolder, long AEntries,
                   const gw::common::TLog::TClock& AClock, const std::string& ALabel) {
  fs::create_directories(AFolder);
  {
    gw::common::TLog log((AFolder / "rotation.txt").string(), kMaxSize, 0);
    if (AClock) log.TEST_SetClock(AClock);
    RunThreads(kWriters, [&](int AWriter) {
      for (long i = AWriter; i < AEntries; i += kWriters) log.Log(EntryText(AWriter, i));
    });
  }
  const TFolderReading reading = ReadFolder(AFolder);
  long once = 0, twice = 0;
  for (const auto& [key, count] : reading.Seen) (count == 1 ? once : twice) += 1;
  long missing = 0;
  for (long i = 0; i < AEntries; ++i)
    missing +=
        reading.Seen.count("w" + std::to_string(i % kWriters) + "-" + std::to_string(i) + "-") == 0;
  ACheck.Figure(ALabel + ": " + std::to_string(AEntries) + " entries from " +
                std::to_string(kWriters) + " threads in " + std::to_string(reading.Files) +
                " files; found once " + std::to_string(once) + ", more than once " +
                std::to_string(twice) + ", missing " + std::to_string(missing) + ", torn " +
                std::to_string(reading.Torn) + ", files without preamble " +
                std::to_string(reading.BadStart));
  ACheck.Expect(once == AEntries && twice == 0 && missing == 0 && reading.Torn == 0 &&
                    reading.BadStart == 0 && reading.Lines == static_cast<std::size_t>(AEntries),
                ALabel + ": entries lost, repeated or torn");
}

}  // namespace

void CheckLogRotation(const TSoakContext& AContext, TCheck& ACheck) {
  const long rotations = AContext.Size.Rotations;
  // A clock that moves on a second at every reading: each rotation gets a name of its own,
  // so the files count the rotations.
  auto seconds = std::make_shared<std::atomic<long>>(0);
  const gw::common::TDateTime base = gw::common::Now();
  const auto clock = [seconds, base] { return base + seconds->fetch_add(1) / 86400.0; };
  const fs::path ownNames = AContext.Folder / "rotation-names";
  WriteAndCheck(ACheck, ownNames, rotations * kEntriesPerFile, clock, "one name per rotation");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(ownNames)) ++files;
  ACheck.Figure(std::to_string(files - 1) + " rotations (" + std::to_string(kMaxSize) +
                "-byte files)");
  ACheck.Expect(files == static_cast<std::size_t>(rotations) + 1,
                "not one file per rotation: " + std::to_string(files));
  // The real clock: many rotations fall in one second and append to that second's file.
  WriteAndCheck(ACheck, AContext.Folder / "rotation-clock", rotations * kEntriesPerFile, {},
                "the real clock (rotations in one second share a file)");
}

}  // namespace gw::soak
