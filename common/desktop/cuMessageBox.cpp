/*
 * Holds one process-wide message box handler behind a mutex; ShowMessageBox copies it under the
 * lock and calls the copy outside it, so a handler may run while another thread replaces it.
 */
#include "common/desktop/cuMessageBox.h"

#include <mutex>
#include <utility>

#include "common/cuExceptions.h"

namespace gw::common {
namespace {

std::mutex GMessageBoxLock;
TMessageBoxHandler GMessageBoxHandler;  // guarded by GMessageBoxLock

}  // namespace

void SetMessageBoxHandler(TMessageBoxHandler AHandler) {
  const std::scoped_lock lock(GMessageBoxLock);
  GMessageBoxHandler = std::move(AHandler);
}

int ShowMessageBox(const std::string& AText, const std::string& ACaption, int AFlags) {
  TMessageBoxHandler handler;
  {
    const std::scoped_lock lock(GMessageBoxLock);
    handler = GMessageBoxHandler;
  }
  if (!handler) throw Exception("No message box is available");
  return handler(AText, ACaption, AFlags);
}

}  // namespace gw::common
