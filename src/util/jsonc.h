#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlik {

// JSON with comments and trailing commas (VS Code's and Zed's settings) made plain JSON by
// blanking those with spaces, so every offset into the result is an offset into the source.
struct PlainJson {
  std::string text;
  // Offsets of the trailing commas blanked, ascending.
  std::vector<size_t> trailingCommas;
};

// nullopt when a comment or string never ends. The result is not checked to be JSON.
std::optional<PlainJson> plainJson(std::string_view source);

// One member of an object in plain JSON text: the key's quote, the value's first character and
// one past its last.
struct JsonMemberSpan {
  std::string key;
  size_t keyBegin = 0;
  size_t valueBegin = 0;
  size_t valueEnd = 0;
};

// The members of the object whose `{` is at `open` in valid JSON text, in order; `close` is set
// to the offset of its `}`.
std::vector<JsonMemberSpan> jsonMembers(std::string_view json, size_t open, size_t* close);

}  // namespace vorlik
