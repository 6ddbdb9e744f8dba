// Version comparison. Versions written from three numbers the input picks read back as those
// numbers, whatever the dressing ("v", a pre-release or build tail, blanks), and compare as the
// numbers do; arbitrary texts never crash, and "newer than" stays a strict order on them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "update/update_check.h"

using vorlik::fuzz::require;

namespace {

// Reads bytes off the front of the input, zeros once it runs out.
struct Bytes {
  std::string_view rest;
  uint8_t next() {
    if (rest.empty()) {
      return 0;
    }
    auto b = static_cast<uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  uint32_t number() {
    // Small numbers most of the time, so equal parts (which decide ties) come up often.
    uint8_t width = next() % 4;
    uint32_t n = 0;
    for (uint8_t i = 0; i <= width; ++i) {
      n = n << 8 | next();
    }
    return width == 0 ? n % 4 : n;
  }
};

struct Written {
  std::tuple<int64_t, int64_t, int64_t> parts;
  std::string text;
};

// A version text for three numbers, dressed as a release tag may be.
Written writeVersion(Bytes& in) {
  Written w;
  uint32_t major = in.number();
  uint32_t minor = in.number();
  uint32_t patch = in.number();
  w.parts = {major, minor, patch};
  uint8_t dress = in.next();
  std::string_view lead = (dress & 1) != 0 ? " \t" : "";
  std::string_view v = (dress & 2) != 0 ? "v" : "";
  std::string_view tail = (dress & 4) != 0 ? "-rc.1+build.7" : (dress & 8) != 0 ? "+sha.1.2" : "";
  std::string_view trail = (dress & 16) != 0 ? "\n" : "";
  w.text = std::string(lead) + std::string(v) + std::to_string(major) + "." +
           std::to_string(minor) + "." + std::to_string(patch) + std::string(tail) +
           std::string(trail);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Written versions against the numbers they were written from.
  Bytes in{text};
  Written a = writeVersion(in);
  Written b = writeVersion(in);
  auto [am, an, ap] = a.parts;
  auto parts = vorlik::versionParts(a.text);
  require(parts[0] == am && parts[1] == an && parts[2] == ap, "written version misread");
  require(vorlik::newerThan(a.text, b.text) == (a.parts > b.parts), "newer than, written");
  require(vorlik::newerThan(b.text, a.text) == (b.parts > a.parts), "newer than, reversed");

  // Arbitrary texts, three lines of the input: a strict order.
  std::vector<std::string> lines = vorlik::fuzz::splitLines(text);
  lines.resize(3);
  const std::string& x = lines[0];
  const std::string& y = lines[1];
  const std::string& z = lines[2];
  require(!vorlik::newerThan(x, x), "newer than itself");
  require(!(vorlik::newerThan(x, y) && vorlik::newerThan(y, x)), "newer than both ways");
  if (vorlik::newerThan(x, y) && vorlik::newerThan(y, z)) {
    require(vorlik::newerThan(x, z), "newer than is not transitive");
  }
  // Neither newer is the same version: equally old against a third.
  if (!vorlik::newerThan(x, y) && !vorlik::newerThan(y, x)) {
    require(vorlik::newerThan(x, z) == vorlik::newerThan(y, z), "equal versions differ");
  }
  // A text with no number in it is read as 0.0.0: never newer than anything.
  if (x.find_first_of("0123456789") == std::string::npos) {
    require(!vorlik::newerThan(x, y), "a version without a number is newer");
  }
  return 0;
}
