/*
 * Runs one HTTP exchange with a server on this machine through libcurl's easy interface and
 * returns the status, headers and body it answered with. exchangeLocal builds the request headers,
 * configure points a fresh handle at either a Unix socket or a loopback port, and libcurl then
 * calls the three callbacks while the transfer runs. The callbacks share one Transfer, which pairs
 * the caller's request with the answer being filled in.
 */
#include "devplane/local_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/text.h"

namespace vorlik::devplane {
namespace {

// The callbacks' shared state: `req` is only read, and `res` collects headers and, when no onData
// is set, the body.
struct Transfer {
  const LocalRequest& req;
  LocalResponse res;
};

// A return other than `n` makes libcurl stop with a write error, so a false from onData cuts the
// exchange short and it comes back as an error.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->req.onData) {
    return t->req.onData(std::string_view(data, n)) ? n : 0;
  }
  t->res.body.append(data, n);
  return n;
}

// libcurl hands over one header line at a time, ending in CRLF, and the trimming drops those line
// ends along with the spaces.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->res.headers.clear();  // a 100 Continue's head, then the answer's
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->res.headers.emplace_back(trimSpace(std::string(line.substr(0, colon))),
                                trimSpace(std::string(line.substr(colon + 1))));
  }
  return n;
}

// Any nonzero return aborts the transfer, so an unset `abandoned` never stops it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req.abandoned && t->req.abandoned() ? 1 : 0;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void configure(CURL* c, const LocalServer& server, const LocalRequest& req, Transfer& t,
               curl_slist* headers) {
  std::string url = (server.socketPath.empty() ? "http://127.0.0.1:" + std::to_string(server.port)
                                               : std::string("http://localhost")) +
                    req.target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (!server.socketPath.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, server.socketPath.c_str());
  }
  // An empty proxy string keeps libcurl from taking one from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for timeouts, which matters when several threads run
  // exchanges.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // Without NOBODY, libcurl would wait for a body that a HEAD answer never carries.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    // Never null: a null body would have libcurl read one from standard input.
    const char* bytes = req.body.empty() ? "" : &req.body.front();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // The progress callback runs only with NOPROGRESS off, so `abandoned` would never be asked
  // without this.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // Zero leaves libcurl's whole-transfer limit off, which matches LocalRequest's "zero means
  // none".
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
}

}  // namespace

Result<LocalResponse> exchangeLocal(const LocalServer& server, const LocalRequest& req) {
  static std::once_flag once;
  // libcurl's global setup is not thread-safe, so call_once runs it once, however many threads
  // call here first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle c(curl_easy_init(), curl_easy_cleanup);
  if (!c) {
    return errorf("libcurl could not start an exchange");
  }
  // Sent as given: no "Expect: 100-continue" pause, and no header libcurl would add unasked.
  HeaderList headers(curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
  bool typed = false;
  for (const auto& [name, value] : req.headers) {
    headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    // Header names are matched without regard to case, so "content-type" and "Content-Type" both
    // count.
    typed = typed || toLower(name) == "content-type";
  }
  if (!typed) {
    // With no type given, an empty "Content-Type:" removes the form-urlencoded type that libcurl
    // adds to POSTFIELDS bodies.
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  }
  Transfer t{.req = req, .res = {}};
  configure(c.get(), server, req, t, headers.get());
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    return errorf(curl_easy_strerror(rc));
  }
  long status = 0;
  // Only a finished transfer reaches this point, so the code is the final answer's code, not a 100
  // Continue's.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  t.res.status = static_cast<int>(status);
  return std::move(t.res);
}

}  // namespace vorlik::devplane
