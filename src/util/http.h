#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vorlik {

// One HTTP exchange as the program sends it.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // When `body` is unset: a body sent as these pieces in order, read in place (the caller keeps
  // them alive during send), its length known up front.
  std::vector<std::string_view> bodyPieces{};
  // Whole-exchange limit; zero means none.
  std::chrono::milliseconds timeout{0};
  // Told the bytes of the body sent so far and the total, as the upload goes.
  std::function<void(uint64_t sent, uint64_t total)> onUploadProgress{};
  // Abandon the exchange (a transport error) as soon as an interrupt is pending.
  bool stopOnInterrupt = false;
};

// What came back: the status, its standard reason phrase and the body.
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
};

// The HTTP client; the libcurl wrapper implements it, tests fake it.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request; a transport failure is an Error whose text says what failed.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// The standard reason phrase of an HTTP status ("Not Found"); empty for
// statuses the standard does not name.
std::string_view statusText(int status);

// The real HTTP client: libcurl, opened on first use so commands that send
// nothing never load it. Redirects followed, proxies from the environment.
class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request) override;
};

}  // namespace vorlik
