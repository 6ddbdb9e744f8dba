#pragma once

#include <string>
#include <string_view>

#include "core/env.h"

namespace vorlik {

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
