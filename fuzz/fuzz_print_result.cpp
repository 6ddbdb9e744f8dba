// Result printing of arbitrary answers. On a screen nothing but colours and line breaks can act on
// the terminal, -json or not: no control byte, no C1 control, no broken UTF-8 reaches it. In a
// pipe a text answer passes byte for byte, and -json prints the answer itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/printing.h"
#include "fuzz_check.h"
#include "support/fake_env.h"
#include "util/text.h"

using vorlik::fuzz::require;

namespace {

// True when `s` can safely go to a terminal: valid UTF-8 without C0 controls (line feed and tab
// aside), DEL or C1 controls, and every ESC the start of a colour (ESC [ digits;… m).
bool inert(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      size_t k = i + 1;
      if (k >= s.size() || s[k] != '[') {
        return false;
      }
      ++k;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';')) {
        ++k;
      }
      if (k >= s.size() || s[k] != 'm') {
        return false;
      }
      i = k + 1;
      continue;
    }
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        return false;
      }
      ++i;
      continue;
    }
    size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      return false;
    }
    uint32_t cp = c & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) {
        return false;
      }
      cp = cp << 6 | (b & 0x3f);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      return false;
    }
    i += n;
  }
  return true;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The answer without its surrounding ASCII white space.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && blank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// True for an all-ASCII answer whose first word cannot start any JSON value.
bool plainText(std::string_view body) {
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  std::string_view t = trimmed(body);
  if (t.empty()) {
    return false;
  }
  std::string_view jsonStarts = "{[\"-0123456789tfn";
  return jsonStarts.find(t.front()) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 0> kNoColumns{};
  static constexpr std::array<std::string_view, 2> kColumns{"name", "status"};
  for (bool screen : {false, true}) {
    vorlik::test::FakeEnv f(screen);
    std::string plain = vorlik::renderResult(f.env, body, "items", kNoColumns);
    std::string picked = vorlik::renderResult(f.env, body, "items", kColumns);
    vorlik::printResult(f.env, body, "items", kColumns);
    require(f.out.str() == picked, "printResult differs from renderResult");
    if (screen) {
      require(inert(plain), "a control reached the screen (every column)");
      require(inert(picked), "a control reached the screen (chosen columns)");
    } else if (plainText(body)) {
      std::string want = std::string(trimmed(body)) + "\n";
      require(plain == want && picked == want, "a text answer changed on its way to a pipe");
    }
    // -json prints the answer itself, made inert on a screen.
    f.env.options.jsonOutput = true;
    std::string raw = vorlik::renderResult(f.env, body, "items", kColumns);
    std::string trimmedBody = vorlik::trimSpace(body);
    if (screen) {
      require(inert(raw), "a control reached the screen under -json");
    } else {
      require(trimmedBody.empty() ? raw.empty() : raw == trimmedBody + "\n",
              "-json changed the answer");
    }
  }
  return 0;
}
