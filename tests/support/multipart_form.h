#pragma once

// Reads a multipart/form-data body of exactly one part, the way a form reader finds it from the
// request's content type alone.
//
//   auto part = readOnePart(received.header("content-type"), received.body);
//   ASSERT_TRUE(part);
//   EXPECT_THAT(part->headers, HasSubstr("filename=\"context.tar\""));

#include <optional>
#include <string>
#include <string_view>

namespace vorlik::test {

// One part: its header lines (joined by CRLF) and its content.
struct FormPart {
  std::string headers;
  std::string content;
};

// The single part of `body`; none when the content type names no boundary, the framing is off,
// or the body holds more than one part.
inline std::optional<FormPart> readOnePart(std::string_view contentType, std::string_view body) {
  constexpr std::string_view key = "multipart/form-data; boundary=";
  if (!contentType.starts_with(key)) {
    return std::nullopt;
  }
  std::string delim = "--" + std::string(contentType.substr(key.size()));
  if (!body.starts_with(delim + "\r\n")) {
    return std::nullopt;
  }
  body.remove_prefix(delim.size() + 2);
  size_t headersEnd = body.find("\r\n\r\n");
  std::string closing = "\r\n" + delim + "--\r\n";
  if (headersEnd == std::string_view::npos || !body.ends_with(closing)) {
    return std::nullopt;
  }
  FormPart p{std::string(body.substr(0, headersEnd)), {}};
  body.remove_prefix(headersEnd + 4);
  body.remove_suffix(closing.size());
  if (body.find("\r\n" + delim) != std::string_view::npos) {
    return std::nullopt;
  }
  p.content = std::string(body);
  return p;
}

}  // namespace vorlik::test
