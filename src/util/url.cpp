/*
 * Builds and inspects URLs as text: percent-encoding for path segments, userinfo and form values,
 * decoding and splitting of query strings, and checks on http and https URLs for their origin, for
 * display with secrets masked, and for whether plain http leaves this machine. Each function is a
 * pure string transform that resolves no names and opens no connections. Encoding works byte by
 * byte, so UTF-8 text gives one %XX per byte, and redactURL relies on redactQuery and
 * isSecretParameter for the query part.
 */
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

// Each byte either passes through or becomes '%' and two upper-case hex digits of its unsigned
// value: '/' (0x2F) gives "%2F", and the UTF-8 bytes of "é" give "%C3%A9".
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

// Unlike escapePathSegment, a space becomes '+' while a literal '+' is escaped to "%2B", so
// percentDecode with plusIsSpace reverses it: "a b+c" gives "a+b%2Bc".
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(ch)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more bytes after it: for "a%4" (size 3) at i=1, i+2 is 3, so the escape is
      // malformed and the whole decode fails.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = hexDigitValue(s[i + 1]);
      int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    // A pair with no '=' gets an empty value, and only the first '=' splits, so "flag&a=b=c"
    // yields ("flag", "") and ("a", "b=c").
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : percentDecode(pair.substr(eq + 1), true);
    if (!key || !value) {
      continue;
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The length is no secret; the contents are compared in full either way.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The loop runs over b's length whatever a holds, reading zero past a's end, so the time depends
  // on b's length alone; a length mismatch has already set `diff`, so a shorter a padded with
  // zeros can never compare equal.
  for (size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

bool isHTTPURL(std::string_view url) {
  std::string head = toLower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

namespace {

// Query parameters whose values are secrets.
bool isSecretParameter(std::string_view name) {
  std::string n = toLower(name);
  for (std::string_view suffix : {"token", "password", "passwd", "secret", "api_key", "apikey"}) {
    // A name matches when it equals a suffix or ends with one right after '_' or '-':
    // "access_token" and "db-password" match, "mytoken" does not.
    if (n == suffix ||
        (n.ends_with(suffix) && n.size() > suffix.size() &&
         (n[n.size() - suffix.size() - 1] == '_' || n[n.size() - suffix.size() - 1] == '-'))) {
      return true;
    }
  }
  return false;
}

std::string redactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // Using <= lets an empty query or a trailing '&' still give its final empty pair, so separators
  // and order come out exactly as given; only the values of secret names change.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isSecretParameter(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out += "***";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    out += '&';
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string urlOrigin(std::string_view url) {
  if (!isHTTPURL(url)) {
    return "";
  }
  size_t schemeEnd = url.find("://");
  std::string scheme = toLower(url.substr(0, schemeEnd));
  size_t authority = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", authority);
  std::string_view hostPort =
      url.substr(authority, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                                   : authorityEnd - authority);
  if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) {
    hostPort.remove_prefix(at + 1);
  }
  // The port follows the last ":" that is not inside a bracketed IPv6 address.
  size_t colon = hostPort.rfind(':');
  // When a ']' follows the last ':', that colon lies inside an IPv6 literal: "[::1]" keeps its
  // brackets as host and takes the default port, while "[::1]:8080" takes 8080.
  if (colon != std::string_view::npos && hostPort.find(']', colon) != std::string_view::npos) {
    colon = std::string_view::npos;
  }
  std::string_view host = hostPort.substr(0, colon);
  std::string_view port =
      colon == std::string_view::npos ? std::string_view() : hostPort.substr(colon + 1);
  if (port.empty()) {
    port = scheme == "https" ? "443" : "80";
  }
  return scheme + "://" + toLower(host) + ":" + std::string(port);
}

std::string redactURL(std::string_view url) {
  std::string out;
  // The authority runs from "//" to the first "/", "?" or "#"; its user information ends at the
  // last "@" inside it.
  size_t scheme = url.find("://");
  size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t authorityEnd = url.find_first_of("/?#", authority);
  if (authorityEnd == std::string_view::npos) {
    authorityEnd = url.size();
  }
  // The '@' is searched only inside the authority, so one in the path or query is never taken for
  // user information; without "://" nothing is cut here.
  size_t at = url.substr(authority, authorityEnd - authority).rfind('@');
  if (scheme != std::string_view::npos && at != std::string_view::npos) {
    out.append(url.substr(0, authority));
    out += "***";
    out.append(url.substr(authority + at, authorityEnd - authority - at));
  } else {
    out.append(url.substr(0, authorityEnd));
  }
  std::string_view rest = url.substr(authorityEnd);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  size_t hash = rest.find('#', q);
  std::string_view query =
      rest.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  out.append(rest.substr(0, q + 1));
  out += redactQuery(query);
  if (hash != std::string_view::npos) {
    out.append(rest.substr(hash));
  }
  return out;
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
  // A bracketed host is the text up to ']' without its brackets, so "[::1]:80" yields "::1";
  // otherwise everything from the first ':' is cut off.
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
