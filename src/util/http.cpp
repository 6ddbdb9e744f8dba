#include "util/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstring>
#include <mutex>

#include "util/interrupt.h"
#include "util/memory.h"

namespace vorlik {

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// The libcurl entry points we use, resolved from the shared library.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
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
    ok = resolve(lib, "curl_global_init", api.global_init) &&
         resolve(lib, "curl_easy_init", api.easy_init) &&
         resolve(lib, "curl_easy_setopt", api.easy_setopt) &&
         resolve(lib, "curl_easy_perform", api.easy_perform) &&
         resolve(lib, "curl_easy_getinfo", api.easy_getinfo) &&
         resolve(lib, "curl_easy_cleanup", api.easy_cleanup) &&
         resolve(lib, "curl_easy_strerror", api.easy_strerror) &&
         resolve(lib, "curl_slist_append", api.slist_append) &&
         resolve(lib, "curl_slist_free_all", api.slist_free_all);
    // Older libcurl lacks curl_multi_poll: an interrupt then ends a transfer at libcurl's next
    // progress call (within a second) instead of at once.
    api.hasMultiPoll = resolve(lib, "curl_multi_init", api.multi_init) &&
                       resolve(lib, "curl_multi_add_handle", api.multi_add_handle) &&
                       resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
                       resolve(lib, "curl_multi_perform", api.multi_perform) &&
                       resolve(lib, "curl_multi_poll", api.multi_poll) &&
                       resolve(lib, "curl_multi_info_read", api.multi_info_read) &&
                       resolve(lib, "curl_multi_cleanup", api.multi_cleanup);
    if (!ok) {
      loadError = "libcurl.so.4 lacks an expected function";
      return;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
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

// Where the answer's bytes go; sized once from Content-Length, because
// growing a long answer step by step costs a page fault per fresh page.
struct bodySink {
  const struct CurlApi* api;
  CURL* handle;
  std::string* body;
  bool sized = false;
};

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
  auto* sink = static_cast<bodySink*>(user);
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t length = -1;
    if (sink->api->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0 && length < (curl_off_t{1} << 32)) {
      reserveLarge(*sink->body, static_cast<size_t>(length));
    }
  }
  sink->body->append(data, size * count);
  return size * count;
}

// A body sent from pieces of memory the caller owns, without joining them.
struct pieceReader {
  const std::vector<std::string_view>* pieces;
  size_t piece = 0;
  size_t offset = 0;
};

size_t readPieces(char* buffer, size_t size, size_t count, void* user) {
  auto* r = static_cast<pieceReader*>(user);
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
  auto* r = static_cast<pieceReader*>(user);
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

struct progressState {
  const HttpRequest* request;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* p = static_cast<progressState*>(user);
  if (p->request->stopOnInterrupt && interruptPending()) {
    return 1;
  }
  if (p->request->onUploadProgress && ultotal > 0) {
    p->request->onUploadProgress(static_cast<uint64_t>(ulnow), static_cast<uint64_t>(ultotal));
  }
  return 0;
}

// Runs the transfer so that a pending interrupt ends it at once: the wait for the network also
// wakes up on the interrupt's descriptor. True when the interrupt ended it.
bool performInterruptibly(const CurlApi* api, CURL* h, CURLcode& rc) {
  CURLM* m = api->multi_init();
  if (m == nullptr) {
    rc = CURLE_OUT_OF_MEMORY;
    return false;
  }
  api->multi_add_handle(m, h);
  bool interrupted = false;
  rc = CURLE_OK;
  for (;;) {
    if (interruptPending()) {
      interrupted = true;
      break;
    }
    int running = 0;
    if (api->multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = api->multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          rc = msg->data.result;
        }
      }
      break;
    }
    curl_waitfd extra = {interruptFd(), CURL_WAIT_POLLIN, 0};
    unsigned int extras = extra.fd >= 0 ? 1 : 0;
    api->multi_poll(m, extras ? &extra : nullptr, extras, 1000, nullptr);
  }
  api->multi_remove_handle(m, h);
  api->multi_cleanup(m);
  return interrupted;
}

}  // namespace

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& req) {
  std::string loadError;
  const CurlApi* api = loadCurl(loadError);
  if (api == nullptr) {
    return errorf(loadError);
  }
  CURL* h = api->easy_init();
  if (h == nullptr) {
    return errorf("libcurl: cannot create a request");
  }
  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    headers = api->slist_append(headers, line.c_str());
    if (name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0) {
      hasContentType = true;
    }
  }
  // No "Expect: 100-continue" round trip. libcurl labels every POST as a form, a POST without a
  // body included; a request carries only the content type it was given.
  headers = api->slist_append(headers, "Expect:");
  bool sendsFields = req.method != "HEAD" && (req.body || req.method == "POST");
  if (sendsFields && !hasContentType) {
    headers = api->slist_append(headers, "Content-Type:");
  }

  api->easy_setopt(h, CURLOPT_URL, req.url.c_str());
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectBody);
  bodySink sink{api, h, &resp.body};
  api->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.timeout.count() > 0) {
    api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  pieceReader pieces{&req.bodyPieces};
  progressState progress{&req};
  if (req.onUploadProgress || req.stopOnInterrupt) {
    api->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    api->easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  }
  if (req.method == "HEAD") {
    api->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!req.body && !req.bodyPieces.empty()) {
    curl_off_t size = 0;
    for (std::string_view p : req.bodyPieces) {
      size += static_cast<curl_off_t>(p.size());
    }
    api->easy_setopt(h, CURLOPT_POST, 1L);
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
    api->easy_setopt(h, CURLOPT_READFUNCTION, &readPieces);
    api->easy_setopt(h, CURLOPT_READDATA, &pieces);
    api->easy_setopt(h, CURLOPT_SEEKFUNCTION, &seekPieces);
    api->easy_setopt(h, CURLOPT_SEEKDATA, &pieces);
    if (req.method != "POST") {
      api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.body || req.method == "POST") {
    // libcurl reads the body in place during the transfer: point at the request's own bytes.
    const char* data = req.body ? req.body->data() : "";
    size_t size = req.body ? req.body->size() : 0;
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    api->easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (req.method != "POST") {
      api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.method != "GET") {
    api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = CURLE_OK;
  bool interrupted = false;
  if (req.stopOnInterrupt && api->hasMultiPoll) {
    interrupted = performInterruptibly(api, h, rc);
  } else {
    rc = api->easy_perform(h);
  }
  long status = 0;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(h);
  api->slist_free_all(headers);
  if (interrupted || (req.stopOnInterrupt && rc == CURLE_ABORTED_BY_CALLBACK)) {
    return errorf(operationName(req.method) + " \"" + req.url + "\": interrupted");
  }
  // An answer cut short mid-body still counts: its status arrived, and the
  // caller works with what was received.
  bool cutShort = status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR);
  if (rc != CURLE_OK && !cutShort) {
    std::string why = errbuf[0] != 0 ? errbuf : api->easy_strerror(rc);
    return errorf(operationName(req.method) + " \"" + req.url + "\": " + why);
  }
  resp.status = static_cast<int>(status);
  resp.reason = std::string(statusText(resp.status));
  return resp;
}

}  // namespace vorlik
