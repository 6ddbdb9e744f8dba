#pragma once

#include <string>
#include <string_view>

#include <chrono>
#include <optional>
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
  // Whole-exchange limit; zero means none.
  std::chrono::milliseconds timeout{0};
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
