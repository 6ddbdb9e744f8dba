#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlik::devplane {

// The most ranges one request may ask for; asking more gets the whole file.
inline constexpr size_t kMaxRanges = 5;

// One byte range of a file: `first` to `last`, both included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// What a Range header asks of a file of a given size.
struct RangePlan {
  enum class Kind {
    Whole,          // no header, one that is not understood, too many or overlapping ranges
    Parts,          // the ranges in `parts`, in the order asked
    Unsatisfiable,  // no asked range starts inside the file: 416
  };
  Kind kind = Kind::Whole;
  std::vector<ByteRange> parts;
};

// Plans the answer to `header` (the Range header's value, empty when absent) for a file of
// `size` bytes: at most kMaxRanges byte ranges that do not overlap, each cut to the file's end.
RangePlan planRanges(std::string_view header, uint64_t size);

}  // namespace vorlik::devplane
