#include "util/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace vorlik {

namespace {
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
}

void adviseLargePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  auto begin = (reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(kLargePage - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kLargePage - 1);
  if (end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)n;
#endif
}

void reserveLarge(std::string& s, size_t n) {
  s.reserve(n);
  adviseLargePages(s.data(), s.capacity());
}

}  // namespace vorlik
