// cuWordSort: the order in which a desktop locale sorts words, for the log's old files.
//
// Pure and thread-safe.
#ifndef GW_COMMON_CUWORDSORT_H_
#define GW_COMMON_CUWORDSORT_H_

#include <string_view>

namespace gw::common {

// A case-insensitive word sort as a desktop locale does it. Hyphens are ignored (they
// only break ties), then punctuation sorts before digits and digits before letters, each
// class in character order, without regard to case; a text that is a prefix of another
// sorts first. So a log's own files sort by time: runs by their start stamp, each run's
// first file before its rotated files in stamp order. Returns <0, 0 or >0.
[[nodiscard]] int CompareWordSort(std::string_view ALeft, std::string_view ARight);

}  // namespace gw::common

#endif  // GW_COMMON_CUWORDSORT_H_
