#include "gateway/unParamsFile.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <random>

#include "common/cuLog.h"
#include "common/cuUtils.h"
#include "gateway/unDispatch.h"

namespace gw::gateway {

namespace {

std::mutex GRandomLock;
std::mt19937 GRandom;  // guarded by GRandomLock

int DrawRandom(int AMax) {
  const std::scoped_lock lock(GRandomLock);
  return std::uniform_int_distribution<int>(0, AMax)(GRandom);
}

void DeleteQuietly(const std::string& AFileName) noexcept {
  try {
    gw::common::DeleteFile(AFileName);
  } catch (const std::exception& e) {
    try {
      gw::common::WriteLogException(e);
    } catch (...) {
      // The log reports its own failures on stderr.
    }
  }
}

}  // namespace

void SeedParamsFileNames() {
  const std::scoped_lock lock(GRandomLock);
  GRandom.seed(static_cast<std::mt19937::result_type>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count()));
}

TParamsFile::TParamsFile(const gw::common::TStringList& AParams, int ACodePage) {
  const std::string templ = "Halvern" + std::to_string(DrawRandom(999)) + "%d";
  try {
    gw::common::TFileStream file = gw::common::CreateTemporaryFile(templ, "params", FName);
    file.Write(ParamsFileContent(AParams, ACodePage));
    file.Close();
  } catch (...) {
    // A file that was made but could not be written is not left behind.
    if (!FName.empty() && gw::common::FileExists(FName)) DeleteQuietly(FName);
    throw;
  }
}

TParamsFile::~TParamsFile() { DeleteQuietly(FName); }

}  // namespace gw::gateway
