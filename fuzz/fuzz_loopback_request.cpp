// The loopback server's request-head parsing, query decoding and percent decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/loopback_server.h"
#include "fuzz_check.h"
#include "util/url.h"

using vorlik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto head = vorlik::parseRequestHead(text)) {
    require(!head->method.empty(), "a request without a method");
    for (char c : head->target) {
      // Every byte of a parsed target must be above space and not DEL.
      require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F, "a blank in the target");
    }
    (void)vorlik::parseQuery(head->rawQuery);
  }
  // The whole input also goes through parseQuery, not just a parsed head's query.
  for (const auto& [key, value] : vorlik::parseQuery(text)) {
    (void)key;
    (void)value;
  }
  for (bool plus : {false, true}) {
    if (auto decoded = vorlik::percentDecode(text, plus)) {
      // An escape such as "%41" turns three bytes into one, so "%41b" (4 bytes) decodes to "Ab"
      // (2).
      require(decoded->size() <= text.size(), "decoding grew the text");
    }
  }
  return 0;
}
