// unParamsFile: the scratch file that carries a long parameter list to a program.
//
// When the arguments of a request are too long for a command line, they are written one
// per line into a temporary file whose name the program gets instead. TParamsFile owns
// that file for the length of one execution: it is created and written by the
// constructor and deleted by the destructor, on every path. Names come from a process-wide
// pseudo-random generator, seeded from the clock at start-up. Thread-safe.
#ifndef GW_GATEWAY_UNPARAMSFILE_H_
#define GW_GATEWAY_UNPARAMSFILE_H_

#include <string>

#include "common/cuText.h"

namespace gw::gateway {

class TParamsFile {
 public:
  // Creates a new file in the temporary folder, named from the template
  // "Halvern<random 0..999>%d" with the extension "params", and writes AParams into it
  // (ParamsFileContent in code page ACodePage). Raises when the file cannot be made or
  // written; a file made but not written is deleted first.
  TParamsFile(const gw::common::TStringList& AParams, int ACodePage);
  TParamsFile(const TParamsFile&) = delete;
  TParamsFile& operator=(const TParamsFile&) = delete;
  // Deletes the file; a failed deletion is logged and goes no further.
  ~TParamsFile();

  [[nodiscard]] const std::string& Name() const noexcept { return FName; }

 private:
  std::string FName;
};

// Seeds the generator behind the file names from the clock.
void SeedParamsFileNames();

}  // namespace gw::gateway

#endif  // GW_GATEWAY_UNPARAMSFILE_H_
