#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.h"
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
  // The exchange is abandoned (a transport error) as soon as this is cancelled, before or while
  // it waits; the default token never is.
  CancelToken cancel{};
  // Names the setting a header's value came from ("VORLIK_API_TOKEN"), for the refusal of a value
  // that cannot be sent; unset or empty: the header is named by its own name.
  std::function<std::string(std::string_view header)> settingOf{};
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

// An answer that stopped before its end (a reset, a cut chunked body, fewer bytes than announced).
extern const Sentinel errAnswerCutShort;
// An answer whose decoded body passed the client's size limit.
extern const Sentinel errAnswerTooLarge;
// A request refused before anything was sent: an unsafe header value or method, another scheme.
extern const Sentinel errRequestRefused;

// True when `value` may go into a header line: no CR, LF, NUL or other control character, which
// would end the line and smuggle in headers or a second request.
bool isSafeHeaderValue(std::string_view value);

// Limits of the real client; every wait on the network ends.
struct TransportLimits {
  // Giving up on a connection that does not complete.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // Abandoning an exchange during which not one byte arrives or leaves (whole seconds).
  std::chrono::seconds stall{std::chrono::minutes(5)};
  // Largest decoded answer body taken in.
  size_t maxAnswerBytes = size_t{256} << 20;
};

// The standard reason phrase of an HTTP status ("Not Found"); empty for
// statuses the standard does not name.
std::string_view statusText(int status);

// The real HTTP client: libcurl, opened on first use so commands that send
// nothing never load it. http and https only; GET and HEAD follow redirects, any other method
// reports a redirect as an error; proxies from the environment.
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(TransportLimits limits = {}) : limits_(limits) {}
  Result<HttpResponse> send(const HttpRequest& request) override;

 private:
  TransportLimits limits_;
};

}  // namespace vorlik
