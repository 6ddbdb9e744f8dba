#include "util/url.h"

#include <cctype>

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

bool isPlainRemoteHTTP(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) {
    return false;
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
      return false;
    }
  }
  std::string_view authority = url.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string host;
  if (authority.starts_with('[')) {
    host = std::string(authority.substr(1, authority.find(']') - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (host.ends_with('.')) {
    host.pop_back();
  }
  if (host == "localhost" || host.ends_with(".localhost") || host == "::1") {
    return false;
  }
  // 127.0.0.0/8 in dotted form.
  if (host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos) {
    return false;
  }
  return true;
}

}  // namespace vorlik
