#include "util/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/memory.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik {

namespace {

struct StatusName {
  int code;
  std::string_view text;
};

// The reason phrases of the registered statuses, by code.
constexpr StatusName kStatusNames[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view statusText(int status) {
  for (const StatusName& s : kStatusNames) {
    if (s.code == status) {
      return s.text;
    }
  }
  return "";
}

namespace {

// The libcurl entry points we use, resolved from the shared library.
struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  const char* (*easyStrerror)(CURLcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLM* (*multiInit)();
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int*);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multiInfoRead)(CURLM*, int*);
  CURLMcode (*multiCleanup)(CURLM*);
  bool hasMultiPoll = false;
};

template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

const CurlApi* loadCurl(std::string& error) {
  static CurlApi api;
  static std::string loadError;
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      loadError = std::string("libcurl is not installed (libcurl.so.4): ") + (why ? why : "");
      return;
    }
    ok = resolve(lib, "curl_global_init", api.globalInit) &&
         resolve(lib, "curl_easy_init", api.easyInit) &&
         resolve(lib, "curl_easy_setopt", api.easySetopt) &&
         resolve(lib, "curl_easy_perform", api.easyPerform) &&
         resolve(lib, "curl_easy_getinfo", api.easyGetinfo) &&
         resolve(lib, "curl_easy_cleanup", api.easyCleanup) &&
         resolve(lib, "curl_easy_strerror", api.easyStrerror) &&
         resolve(lib, "curl_slist_append", api.slistAppend) &&
         resolve(lib, "curl_slist_free_all", api.slistFreeAll);
    // Older libcurl lacks curl_multi_poll: a cancel then ends a transfer at libcurl's next
    // progress call (within a second) instead of at once.
    api.hasMultiPoll = resolve(lib, "curl_multi_init", api.multiInit) &&
                       resolve(lib, "curl_multi_add_handle", api.multiAddHandle) &&
                       resolve(lib, "curl_multi_remove_handle", api.multiRemoveHandle) &&
                       resolve(lib, "curl_multi_perform", api.multiPerform) &&
                       resolve(lib, "curl_multi_poll", api.multiPoll) &&
                       resolve(lib, "curl_multi_info_read", api.multiInfoRead) &&
                       resolve(lib, "curl_multi_cleanup", api.multiCleanup);
    if (!ok) {
      loadError = "libcurl.so.4 lacks an expected function";
      return;
    }
    if (api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      ok = false;
      loadError = "libcurl failed to initialise";
    }
  });
  if (!ok) {
    error = loadError;
    return nullptr;
  }
  return &api;
}

// Where the answer's bytes go. Room is made ahead of the bytes, toward the announced length but
// never far past what arrived: a lying Content-Length cannot make the program reserve gigabytes.
struct BodySink {
  const struct CurlApi* api;
  CURL* handle;
  std::string* body;
  size_t limit;
  bool sized = false;
  bool tooLarge = false;
  curl_off_t announced = -1;
};

// Room reserved before the first byte, whatever the answer announces.
constexpr size_t kUpFront = size_t{32} << 20;

// "Get", "Post": the operation name in transport errors.
std::string operationName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i > 0 && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    op += c;
  }
  return op;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  std::string& body = *sink->body;
  if (!sink->sized) {
    sink->sized = true;
    if (sink->api->easyGetinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                               &sink->announced) != CURLE_OK) {
      sink->announced = -1;
    }
    if (sink->announced > 0) {
      reserveLarge(body, std::min(static_cast<size_t>(sink->announced), kUpFront));
    }
  }
  if (n > sink->limit - body.size()) {
    sink->tooLarge = true;
    return 0;
  }
  size_t need = body.size() + n;
  if (need > body.capacity()) {
    size_t target = std::max(need, body.capacity() * 2);
    if (sink->announced > 0 && static_cast<size_t>(sink->announced) >= need) {
      target = std::min(target, static_cast<size_t>(sink->announced));
    }
    reserveLarge(body, std::min(target, sink->limit));
  }
  body.append(data, n);
  return n;
}

bool followsRedirects(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

// A method word that cannot end the request line early.
bool isSafeMethod(std::string_view method) {
  return !method.empty() && isSafeHeaderValue(method) && method.find(' ') == std::string_view::npos;
}

// "5m0s" for a limit given in seconds.
std::string limitText(std::chrono::milliseconds d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// A body sent from pieces of memory the caller owns, without joining them.
struct PieceReader {
  const std::vector<std::string_view>* pieces;
  size_t piece = 0;
  size_t offset = 0;
};

size_t readPieces(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<PieceReader*>(user);
  size_t room = size * count;
  size_t written = 0;
  while (written < room && r->piece < r->pieces->size()) {
    std::string_view p = (*r->pieces)[r->piece];
    size_t n = std::min(room - written, p.size() - r->offset);
    std::memcpy(buffer + written, p.data() + r->offset, n);
    written += n;
    r->offset += n;
    if (r->offset == p.size()) {
      ++r->piece;
      r->offset = 0;
    }
  }
  return written;
}

// Rewinds the body (a redirect that repeats the request).
int seekPieces(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<PieceReader*>(user);
  if (origin != SEEK_SET || offset < 0) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->piece = 0;
  r->offset = 0;
  auto left = static_cast<uint64_t>(offset);
  while (r->piece < r->pieces->size() && left >= (*r->pieces)[r->piece].size()) {
    left -= (*r->pieces)[r->piece].size();
    ++r->piece;
  }
  r->offset = static_cast<size_t>(left);
  return CURL_SEEKFUNC_OK;
}

// A transfer's progress: the cancel, the upload report and the stall watch. A stall is a whole
// window without one byte either way, counted from when the request starts going out (the
// connect limit covers what comes before). libcurl's own low-speed check averages over several
// seconds, so bytes that came before the silence kept a one-second window open for seven.
struct ProgressState {
  const HttpRequest* request;
  const CurlApi* api;
  CURL* handle;
  std::chrono::milliseconds stall;
  bool started = false;
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point lastMoved{};
  bool stalled = false;
};

// True once nothing has moved for the stall window.
bool stalledNow(ProgressState& p, curl_off_t moved) {
  auto now = std::chrono::steady_clock::now();
  if (!p.started) {
    curl_off_t pretransfer = 0;
    if (p.api->easyGetinfo(p.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK ||
        pretransfer <= 0) {
      return false;
    }
    p.started = true;
    p.moved = moved;
    p.lastMoved = now;
    return false;
  }
  if (moved != p.moved) {
    p.moved = moved;
    p.lastMoved = now;
    return false;
  }
  return now - p.lastMoved >= p.stall;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* p = static_cast<ProgressState*>(user);
  if (p->request->cancel.cancelled()) {
    return 1;
  }
  if (p->stall.count() > 0 && stalledNow(*p, dlnow + ulnow)) {
    p->stalled = true;
    return 1;
  }
  if (p->request->onUploadProgress && ultotal > 0) {
    p->request->onUploadProgress(static_cast<uint64_t>(ulnow), static_cast<uint64_t>(ultotal));
  }
  return 0;
}

// Runs the transfer so that cancelling `cancel` ends it at once: the wait for the network also
// wakes up on the token's descriptor. True when the cancel ended it.
bool performInterruptibly(const CurlApi* api, CURL* h, const CancelToken& cancel, CURLcode& rc) {
  CURLM* m = api->multiInit();
  if (m == nullptr) {
    rc = CURLE_OUT_OF_MEMORY;
    return false;
  }
  api->multiAddHandle(m, h);
  bool interrupted = false;
  rc = CURLE_OK;
  for (;;) {
    if (cancel.cancelled()) {
      interrupted = true;
      break;
    }
    int running = 0;
    if (api->multiPerform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = api->multiInfoRead(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          rc = msg->data.result;
        }
      }
      break;
    }
    curl_waitfd extra = {cancel.waitFd(), CURL_WAIT_POLLIN, 0};
    unsigned int extras = extra.fd >= 0 ? 1 : 0;
    api->multiPoll(m, extras ? &extra : nullptr, extras, 1000, nullptr);
  }
  api->multiRemoveHandle(m, h);
  api->multiCleanup(m);
  return interrupted;
}

// The request's header list, as libcurl takes it; the caller frees it.
curl_slist* requestHeaders(const CurlApi& api, const HttpRequest& req) {
  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    headers = api.slistAppend(headers, line.c_str());
    if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) {
      hasContentType = true;
    }
  }
  // No "Expect: 100-continue" round trip. libcurl labels every POST as a form, a POST without a
  // body included; a request carries only the content type it was given.
  headers = api.slistAppend(headers, "Expect:");
  bool sendsFields = req.method != "HEAD" && (req.body || req.method == "POST");
  if (sendsFields && !hasContentType) {
    headers = api.slistAppend(headers, "Content-Type:");
  }
  return headers;
}

// The method and, for methods that carry one, the body (in place, or read from `pieces`).
void setMethod(const CurlApi& api, CURL* h, const HttpRequest& req, PieceReader& pieces) {
  if (req.method == "HEAD") {
    api.easySetopt(h, CURLOPT_NOBODY, 1L);
  } else if (!req.body && !req.bodyPieces.empty()) {
    curl_off_t size = 0;
    for (std::string_view p : req.bodyPieces) {
      size += static_cast<curl_off_t>(p.size());
    }
    api.easySetopt(h, CURLOPT_POST, 1L);
    api.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    api.easySetopt(h, CURLOPT_READFUNCTION, &readPieces);
    api.easySetopt(h, CURLOPT_READDATA, &pieces);
    api.easySetopt(h, CURLOPT_SEEKFUNCTION, &seekPieces);
    api.easySetopt(h, CURLOPT_SEEKDATA, &pieces);
    if (req.method != "POST") {
      api.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.body || req.method == "POST") {
    // libcurl reads the body in place during the transfer: point at the request's own bytes.
    const char* data = req.body ? req.body->data() : "";
    size_t size = req.body ? req.body->size() : 0;
    api.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    api.easySetopt(h, CURLOPT_POSTFIELDS, data);
    if (req.method != "POST") {
      api.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.method != "GET") {
    api.easySetopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

const Sentinel errAnswerCutShort{"the answer was cut short"};
const Sentinel errAnswerTooLarge{"the answer is too large"};
const Sentinel errRequestRefused{"the request was refused before sending"};

bool isSafeHeaderValue(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      return false;
    }
  }
  return true;
}

namespace {

// Checked before anything is sent: a line break in a value would add headers, or a whole second
// request carrying the token, to the connection.
Status refuseUnsafe(const HttpRequest& req, const std::string& op) {
  if (!isSafeMethod(req.method)) {
    return Error::withCause("the method " + quote(req.method) +
                                " holds a space or a control character — nothing was sent",
                            Error::of(errRequestRefused));
  }
  for (const auto& [name, value] : req.headers) {
    if (!isSafeHeaderValue(name) || !isSafeHeaderValue(value)) {
      std::string setting = req.settingOf ? req.settingOf(name) : std::string();
      if (setting.empty()) {
        setting = "the " + name + " header";
      }
      return Error::withCause(setting + " holds a control character — nothing was sent",
                              Error::of(errRequestRefused));
    }
  }
  if (!isHTTPURL(req.url)) {
    return Error::withCause(op + ": only http:// and https:// URLs are supported",
                            Error::of(errRequestRefused));
  }
  return std::nullopt;
}

// The options every request carries: where, which protocols, redirects, limits and the sink.
void setTransferOptions(const CurlApi* api, CURL* h, const HttpRequest& req,
                        const TransportLimits& limits, char* errbuf) {
  api->easySetopt(h, CURLOPT_URL, req.url.c_str());
  api->easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed by send, one exchange at a time.
  api->easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api->easySetopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api->easySetopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  api->easySetopt(h, CURLOPT_ACCEPT_ENCODING, "");
  api->easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (req.timeout.count() > 0) {
    api->easySetopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
}

// What one transfer left behind, read before the handle is freed.
struct Transfer {
  CURLcode rc = CURLE_OK;
  bool interrupted = false;
  long status = 0;
  std::string location;
};

// Runs the transfer and reads its status and, for a redirect, where it points.
Transfer perform(const CurlApi* api, CURL* h, const HttpRequest& req) {
  Transfer t;
  if (req.cancel && api->hasMultiPoll) {
    t.interrupted = performInterruptibly(api, h, req.cancel, t.rc);
  } else {
    t.rc = api->easyPerform(h);
  }
  api->easyGetinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status >= 300 && t.status < 400) {
    char* next = nullptr;
    if (api->easyGetinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
      t.location = next;
    }
  }
  return t;
}

// The error a finished transfer amounts to, if any.
Status transferError(const CurlApi* api, const Transfer& t, const HttpRequest& req,
                     const TransportLimits& limits, const std::string& op, bool tooLarge,
                     bool stalled, const char* errbuf, bool follow) {
  // Set only when the progress callback ended the transfer for it.
  if (stalled) {
    return Error(op + ": nothing arrived for " + limitText(limits.stall));
  }
  if (t.interrupted || (req.cancel && t.rc == CURLE_ABORTED_BY_CALLBACK)) {
    return Error(op + ": interrupted");
  }
  if (tooLarge) {
    return Error::withCause(
        op + ": the answer is larger than " + std::to_string(limits.maxAnswerBytes >> 20) + " MB",
        Error::of(errAnswerTooLarge));
  }
  // The status arrived but not the rest: never a result.
  if (t.status != 0 && (t.rc == CURLE_PARTIAL_FILE || t.rc == CURLE_RECV_ERROR)) {
    std::string why = errbuf[0] != 0 ? errbuf : api->easyStrerror(t.rc);
    return Error::withCause(op + ": the answer was cut short (" + why + ")",
                            Error::of(errAnswerCutShort));
  }
  if (t.rc != CURLE_OK) {
    std::string why = errbuf[0] != 0 ? errbuf : api->easyStrerror(t.rc);
    return Error(op + ": " + why);
  }
  if (!follow && t.status >= 300 && t.status < 400 && t.status != 304) {
    return Error(op + ": redirected with " + std::to_string(t.status) + " " +
                 std::string(statusText(static_cast<int>(t.status))) + " to " +
                 (t.location.empty() ? "no Location" : redactURL(t.location)) +
                 " — only GET and HEAD follow redirects");
  }
  return std::nullopt;
}

}  // namespace

namespace {

constexpr int kMaxRedirects = 10;

// One exchange; redirects are never followed here. When `mayFollow` and the answer is a
// redirect with a Location, `next` is set to where it points and the answer is no error.
Result<HttpResponse> exchange(const CurlApi* api, const HttpRequest& req,
                              const TransportLimits& limits, const std::string& op, bool mayFollow,
                              std::string& next) {
  next.clear();
  CURL* h = api->easyInit();
  if (h == nullptr) {
    return errorf("libcurl: cannot create a request");
  }
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = requestHeaders(*api, req);

  setTransferOptions(api, h, req, limits, errbuf);
  BodySink sink{api, h, &resp.body, limits.maxAnswerBytes};
  api->easySetopt(h, CURLOPT_WRITEDATA, &sink);
  api->easySetopt(h, CURLOPT_HTTPHEADER, headers);
  PieceReader pieces{&req.bodyPieces};
  ProgressState progress{&req, api, h, limits.stall};
  api->easySetopt(h, CURLOPT_NOPROGRESS, 0L);
  api->easySetopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  api->easySetopt(h, CURLOPT_XFERINFODATA, &progress);
  setMethod(*api, h, req, pieces);

  Transfer t = perform(api, h, req);
  api->easyCleanup(h);
  api->slistFreeAll(headers);
  if (Status failed = transferError(api, t, req, limits, op, sink.tooLarge, progress.stalled,
                                    errbuf, mayFollow)) {
    return std::unexpected(std::move(*failed));
  }
  if (mayFollow && t.status >= 300 && t.status < 400 && t.status != 304) {
    next = t.location;
  }
  resp.status = static_cast<int>(t.status);
  resp.reason = std::string(statusText(resp.status));
  return resp;
}

// The request repeated at `next`. Another origin (scheme, host or port) gets none of the
// request's own headers but its content type: the token and the project stay with the
// control plane.
HttpRequest redirected(const HttpRequest& from, const std::string& next) {
  HttpRequest to = from;
  to.url = next;
  if (urlOrigin(next) != urlOrigin(from.url)) {
    std::erase_if(to.headers, [](const auto& header) {
      return header.first.size() != 12 ||
             strncasecmp(header.first.c_str(), "content-type", 12) != 0;
    });
  }
  return to;
}

}  // namespace

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& req) {
  std::string shownURL = redactURL(req.url);
  std::string op = operationName(req.method) + " \"" + shownURL + "\"";
  if (Status refused = refuseUnsafe(req, op)) {
    return std::unexpected(std::move(*refused));
  }
  if (req.cancel.cancelled()) {
    return errorf(op + ": interrupted");
  }

  std::string loadError;
  const CurlApi* api = loadCurl(loadError);
  if (api == nullptr) {
    return errorf(loadError);
  }
  // Redirects are followed here rather than by libcurl, which would send every header but the
  // token to whatever host a redirect names.
  bool mayFollow = followsRedirects(req.method);
  auto deadline = std::chrono::steady_clock::now() + req.timeout;
  std::string next;
  auto resp = exchange(api, req, limits_, op, mayFollow, next);
  HttpRequest hop;
  const HttpRequest* current = &req;
  for (int hops = 0; resp && !next.empty(); ++hops) {
    if (hops == kMaxRedirects) {
      return errorf(op + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    if (!isHTTPURL(next)) {
      return errorf(op + ": redirected to " + redactURL(next) +
                    " — only http:// and https:// URLs are followed");
    }
    hop = redirected(*current, next);
    current = &hop;
    if (req.timeout.count() > 0) {
      // The limit holds for the exchange as a whole, redirects included.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return errorf(op + ": timed out after " + limitText(req.timeout));
      }
      hop.timeout = left;
    }
    resp = exchange(api, hop, limits_, op, mayFollow, next);
  }
  return resp;
}

}  // namespace vorlik
