#include "mcp/result_filter.h"

#include <algorithm>
#include <cctype>

#include "util/text.h"

namespace vorlik {

namespace {

constexpr std::string_view kMasked = "***";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool isCredentialKey(std::string_view key) {
  std::string k = lower(key);
  for (std::string_view part : {"password", "passwd", "secret", "private_key", "privatekey"}) {
    if (k.find(part) != std::string::npos) {
      return true;
    }
  }
  return k == "token" || k.ends_with("_token") || k == "api_key" || k == "apikey" ||
         k.ends_with("_api_key");
}

std::string maskUriPasswords(std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // Only after a scheme: letters first, then letters, digits, + - .
    size_t s = at;
    while (s > 0 && isSchemeChar(text[s - 1])) {
      --s;
    }
    if (s == at || std::isalpha(static_cast<unsigned char>(text[s])) == 0) {
      continue;
    }
    size_t authority = at + 3;
    size_t end = text.find_first_of("/?# \t\r\n\"'", authority);
    std::string_view auth = text.substr(
        authority, end == std::string_view::npos ? std::string_view::npos : end - authority);
    size_t atSign = auth.rfind('@');
    if (atSign == std::string_view::npos) {
      continue;
    }
    size_t colon = auth.find(':');
    if (colon == std::string_view::npos || colon > atSign || colon + 1 == atSign) {
      continue;
    }
    size_t pwStart = authority + colon + 1;
    out.append(text.substr(from, pwStart - from));
    out.append(kMasked);
    from = authority + atSign;
  }
  out.append(text.substr(from));
  return out;
}

Json filteredValue(const Json& value, bool mask) {
  if (value.is_string()) {
    std::string s = plainLogText(value.get<std::string>());
    return mask ? Json(maskUriPasswords(s)) : Json(std::move(s));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) {
      out.push_back(filteredValue(v, mask));
    }
    return out;
  }
  if (!value.is_object()) {
    return value;
  }
  Json out = Json::object();
  for (const auto& [key, v] : value.items()) {
    std::string k = plainLogText(key);
    if (mask && key == "env" && v.is_object()) {
      Json env = Json::object();
      for (const auto& [name, val] : v.items()) {
        env[plainLogText(name)] = val.is_null() ? Json(nullptr) : Json(kMasked);
      }
      out[k] = std::move(env);
    } else if (mask && isCredentialKey(key) && !v.is_null() && !v.is_object() && !v.is_array() &&
               !v.is_boolean() && v != Json("")) {
      out[k] = kMasked;
    } else {
      out[k] = filteredValue(v, mask);
    }
  }
  return out;
}

Json filteredResult(const Json& result, bool mask) {
  if (!result.is_object()) {
    return result;
  }
  Json out = result;
  if (auto s = out.find("structuredContent"); s != out.end()) {
    *s = filteredValue(*s, mask);
  }
  if (auto content = out.find("content"); content != out.end() && content->is_array()) {
    for (Json& block : *content) {
      auto text = block.find("text");
      if (text == block.end() || !text->is_string()) {
        continue;
      }
      const std::string& t = text->get_ref<const std::string&>();
      if (auto parsed = parseJson(t); parsed && (parsed->is_object() || parsed->is_array())) {
        *text = encodeJson(filteredValue(*parsed, mask));
      } else {
        *text = filteredValue(*text, mask);
      }
    }
  }
  return out;
}

}  // namespace vorlik
