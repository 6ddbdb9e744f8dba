// The request check before anything is sent: a header name or value, or a method, carrying a
// control character is refused (it could end the header line and smuggle in headers or a second
// request), and nothing else is. Checked through the real client, against a URL it would refuse
// anyway, so nothing ever goes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "util/errors.h"
#include "util/http.h"

using vorlik::fuzz::require;

namespace {

// True when a byte of `s` is a C0 control character or DEL.
bool hasControl(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // Two bytes give the lengths of the method and the header name; the rest is the value.
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view method = rest.substr(0, data[0] % 8);
  rest.remove_prefix(method.size());
  std::string_view name = rest.substr(0, data[1] % 16);
  rest.remove_prefix(name.size());
  std::string_view value = rest;

  bool unsafe = hasControl(name) || hasControl(value);
  require(vorlik::isSafeHeaderValue(value) == !hasControl(value), "header value check");

  // A safe value written into a header line ends that line and nothing else.
  if (!hasControl(value)) {
    std::string line = "X-Test: " + std::string(value) + "\r\n";
    require(line.find_first_of("\r\n") == line.size() - 2, "a safe value breaks its line");
    require(line.find('\0') == std::string::npos, "a safe value holds a NUL");
  }

  vorlik::HttpRequest req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.url = "gopher://127.0.0.1/";
  req.headers = {{"Accept", "application/json"}, {std::string(name), std::string(value)}};
  vorlik::CurlHttpClient client;
  auto got = client.send(req);
  require(!got.has_value(), "a request went out to a gopher URL");
  require(got.error().is(vorlik::errRequestRefused), "refused for another reason");
  bool badMethod = hasControl(req.method) || req.method.find(' ') != std::string::npos;
  const std::string& text = got.error().text();
  if (badMethod) {
    require(text.find("the method") == 0, "an unsafe method was not named");
  } else if (unsafe) {
    require(text.find("holds a control character — nothing was sent") != std::string::npos,
            "an unsafe header was let through");
  } else {
    require(text.find("only http:// and https:// URLs are supported") != std::string::npos,
            "a safe request was refused as unsafe");
  }
  return 0;
}
