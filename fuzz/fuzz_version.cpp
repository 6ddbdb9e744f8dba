// Version comparison: never crashes, and "newer than" is a strict order on what it reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/update_check.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view a = text.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  bool ab = vorlik::newerThan(a, b);
  bool ba = vorlik::newerThan(b, a);
  require(!(ab && ba), "newerThan both ways");
  require(!vorlik::newerThan(a, a), "newerThan itself");
  auto pa = vorlik::versionParts(a);
  auto pb = vorlik::versionParts(b);
  require(ab == (pa > pb), "newerThan disagrees with versionParts");
  // Parts written back as a version read back as the same parts.
  if (pa[0] >= 0 && pa[1] >= 0 && pa[2] >= 0) {
    std::string again =
        std::to_string(pa[0]) + "." + std::to_string(pa[1]) + "." + std::to_string(pa[2]);
    require(vorlik::versionParts(again) == pa, "versionParts round trip");
  }
  return 0;
}
