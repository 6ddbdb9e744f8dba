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
  if (n <= s.capacity()) {
    return;
  }
  // reserve() would copy what is held into the new block before advice could reach it, so every
  // page of the copy would fault alone: advise a fresh block first, then copy into it.
  std::string grown;
  grown.reserve(n);
  adviseLargePages(grown.data(), grown.capacity());
  grown.append(s);
  s.swap(grown);
}

}  // namespace vorlik
