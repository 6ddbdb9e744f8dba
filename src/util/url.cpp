#include "util/url.h"

#include "util/text.h"

namespace vorlik {
namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string percentEncode(std::string_view s, bool keepSubDelimiters) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c) || (keepSubDelimiters && isSubDelimiter(c))) {
      out += c;
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  return percentEncode(s, true);
}

std::string escapeUserinfo(std::string_view s) {
  return percentEncode(s, false);
}

Result<std::string> pathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return errorf("invalid identifier " + quote(id) + " — it would address another path");
  }
  return escapePathSegment(id);
}

}  // namespace vorlik
