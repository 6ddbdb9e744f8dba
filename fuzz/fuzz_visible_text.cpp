// Outside text made inert for a terminal (visibleText, keepSgrOnly): whatever goes in, nothing
// but colours, tabs and line feeds can act on the terminal, cleaning twice changes nothing, text
// that needs no cleaning passes untouched, and two pieces cleaned apart never join into a live
// sequence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/text.h"

using vorlik::fuzz::require;

namespace {

// The length of the valid UTF-8 sequence at s[i] (1 for ASCII), 0 when it is not valid
// (overlong, surrogate, past U+10FFFF, cut short). `cp` receives its code point.
size_t sequenceAt(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    return 0;
  }
  cp = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) {
      return 0;
    }
    cp = cp << 6 | (b & 0x3f);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

bool isControl(uint32_t cp, bool keepNewlines) {
  if (cp == '\t' || (keepNewlines && cp == '\n')) {
    return false;
  }
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
}

// True when `s` is valid UTF-8 whose only controls are tabs, line feeds when `keepNewlines`, and
// for a log line (`log`) a carriage return just before a line feed and ESC starting a colour:
// ESC [ digits;… m (a colon may part sub-parameters, as in ESC [ 38:5:196 m).
bool inert(std::string_view s, bool keepNewlines, bool log) {
  size_t i = 0;
  while (i < s.size()) {
    if (log && s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (log && s[i] == '\x1b') {
      size_t k = i + 1;
      if (k >= s.size() || s[k] != '[') {
        return false;
      }
      ++k;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == ';' || s[k] == ':')) {
        ++k;
      }
      if (k >= s.size() || s[k] != 'm') {
        return false;
      }
      i = k + 1;
      continue;
    }
    uint32_t cp = 0;
    size_t n = sequenceAt(s, i, cp);
    if (n == 0 || isControl(cp, keepNewlines)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool keep : {false, true}) {
    std::string shown = vorlik::visibleText(text, keep);
    require(inert(shown, keep, false), "visibleText left a control");
    require(vorlik::visibleText(shown, keep) == shown, "visibleText twice changed it");
    if (inert(text, keep, false)) {
      require(shown == text, "visibleText changed harmless text");
    }
    require(vorlik::needsVisibleText(text, keep) == (shown != text), "needsVisibleText disagrees");
  }

  std::string kept = vorlik::keepSgrOnly(text);
  require(inert(kept, true, true), "keepSgrOnly left a control or a sequence other than colour");
  require(vorlik::keepSgrOnly(kept) == kept, "keepSgrOnly twice changed it");
  // Text with nothing to drop: valid UTF-8, no controls, no ESC at all.
  if (inert(text, true, false)) {
    require(kept == text, "keepSgrOnly changed harmless text");
  }
  // A log arrives in pieces: cut anywhere, cleaned apart and joined, it is still inert.
  size_t cut = size == 0 ? 0 : static_cast<size_t>(data[0]) % (size + 1);
  std::string joined =
      vorlik::keepSgrOnly(text.substr(0, cut)) + vorlik::keepSgrOnly(text.substr(cut));
  require(inert(joined, true, true), "pieces cleaned apart joined into a sequence");
  return 0;
}
