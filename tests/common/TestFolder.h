// TestFolder: a fresh folder per test, removed with everything in it afterwards, and a
// few file helpers for tests that work on real files.
#ifndef GW_TESTS_COMMON_TESTFOLDER_H_
#define GW_TESTS_COMMON_TESTFOLDER_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace gw::common::testing {

class TTestFolder {
 public:
  TTestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gw-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    FPath = pattern + "/";
  }
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;
  ~TTestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }

  // The folder with its trailing "/".
  [[nodiscard]] const std::string& Path() const { return FPath; }
  [[nodiscard]] std::string operator/(const std::string& AName) const { return FPath + AName; }

 private:
  std::string FPath;
};

inline std::string ReadFileBytes(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& AFileName, const std::string& ABytes) {
  std::ofstream out(AFileName, std::ios::binary | std::ios::trunc);
  out << ABytes;
}

}  // namespace gw::common::testing

#endif  // GW_TESTS_COMMON_TESTFOLDER_H_
