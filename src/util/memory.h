#pragma once

#include <cstddef>
#include <string>

namespace vorlik {

// Asks the kernel to back the whole 2 MiB blocks inside [p, p+n) with large
// pages. Filling fresh memory otherwise costs one page fault per 4 KiB, the
// largest cost of taking in or building a long answer. Advice only: does
// nothing where large pages are unavailable.
void adviseLargePages(void* p, size_t n);

// reserve(), plus large pages when the capacity is big enough to use them; what `s` holds is
// copied into the advised block.
void reserveLarge(std::string& s, size_t n);

}  // namespace vorlik
