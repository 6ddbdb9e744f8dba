#include "devplane/server.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "devplane/docker_engine.h"
#include "devplane/exchange.h"
#include "devplane/guarded_server.h"
#include "devplane/ingress.h"
#include "devplane/pages.h"
#include "devplane/plane.h"
#include "devplane/played_engine.h"
#include "devplane/routes.h"
#include "devplane/signin_pages.h"
#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik::devplane {
namespace {

// Room for a multipart form's own framing around an upload of the largest size.
constexpr uint64_t kFormFraming = 64ull * 1024;
// The largest body of a request without the token: a sign-in form, a device sign-in call, or
// anything sent to a page or an app.
constexpr uint64_t kSmallBody = 8ull * 1024;

// True for the device sign-in's own endpoints, which are asked before there is a token.
bool deviceSignIn(const std::vector<std::string>& seg) {
  return seg.size() == 3 && seg[0] == "auth" && seg[1] == "device";
}

// The API path's segments after "api/v1"; nullopt when it is not an /api/v1 path.
std::optional<std::vector<std::string>> apiSegments(const std::string& path) {
  std::vector<std::string> seg = segmentsOf(path);
  if (seg.empty() || seg[0] != "api" || seg.size() < 3 || seg[1] != "v1") {
    return std::nullopt;
  }
  seg.erase(seg.begin(), seg.begin() + 2);
  return seg;
}

// True when the request carries the dev account's token.
bool authorised(const httplib::Request& req, const Plane& plane) {
  std::string auth = req.get_header_value("Authorization");
  return auth.starts_with("Bearer ") && constantTimeEqual(auth.substr(7), plane.token);
}

// The largest body `req` may carry: an upload's size for a call of the API with the token, a few
// KB for anything else.
uint64_t bodyLimit(const httplib::Request& req, const Plane& plane) {
  auto seg = apiSegments(req.path);
  bool tokenCall = !appHostSlug(req.get_header_value("Host")) && seg && !deviceSignIn(*seg) &&
                   authorised(req, plane);
  return tokenCall ? plane.opts.maxUpload + kFormFraming : kSmallBody;
}

void refuseToken(Exchange& x) {
  sendError(x.res, 401, "missing or invalid API token", "unauthorized");
}

void refuseTooLarge(httplib::Response& res, uint64_t maxUpload) {
  sendError(res, 413,
            "the upload is larger than this control plane accepts (" + std::to_string(maxUpload) +
                " bytes)",
            "too_large");
}

// /api/…: the device sign-in without a token, everything else with the bearer token.
void api(Exchange& x) {
  auto found = apiSegments(x.req.path);
  if (!found) {
    x.noRoute();
    return;
  }
  std::vector<std::string>& seg = *found;
  const std::string& m = x.req.method;
  if (deviceSignIn(seg)) {
    if (m != "POST") {
      x.notAllowed();
    } else if (seg[2] == "code") {
      deviceCode(x);
    } else if (seg[2] == "token") {
      deviceToken(x);
    } else {
      x.noRoute();
    }
    return;
  }
  if (!authorised(x.req, x.plane)) {
    refuseToken(x);
    return;
  }
  if (seg.size() == 2 && seg[0] == "auth" && seg[1] == "me") {
    m == "GET" ? me(x) : x.notAllowed();
  } else if (seg[0] == "apps") {
    appRoutes(x, seg);
  } else {
    resourceRoutes(x, seg);
  }
}

}  // namespace

struct Devplane::HeldLog {
  std::mutex mu;
  bool open = false;
  std::vector<std::string> held;
};

Devplane::Devplane(Options opts)
    : log_(std::make_shared<HeldLog>()),
      plane_(std::make_unique<Plane>(std::move(opts))),
      http_(
          std::make_unique<GuardedServer>(ConnectionLimits{.head = plane_->opts.requestTimeout})) {
  plane_->log = [held = log_](const std::string& line) {
    std::lock_guard lock(held->mu);
    if (!held->open) {
      if (held->held.size() < 1000) {
        held->held.push_back(line);
      }
      return;
    }
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
}

Devplane::~Devplane() {
  stop();
  if (plane_->engine) {
    plane_->engine->stop(plane_->opts.keepRunning);
  }
}

std::string Devplane::engineName() const {
  return plane_->engine ? std::string(plane_->engine->name()) : "";
}

Status Devplane::chooseEngine() {
  const Options& opts = plane_->opts;
  if (opts.engine == "played") {
    plane_->engine = std::make_unique<PlayedEngine>(opts);
    return std::nullopt;
  }
  Status answers = opts.dockerSocket.empty() ? Status(Error("DOCKER_HOST names no unix socket"))
                                             : pingDocker(opts.dockerSocket);
  if (answers && opts.engine == "docker") {
    return Error("the Docker Engine does not answer at " + opts.dockerSocket + ": " +
                 answers->text());
  }
  if (answers) {
    plane_->engine = std::make_unique<PlayedEngine>(opts);
  } else {
    plane_->engine = std::make_unique<DockerEngine>(plane_->store, opts, plane_->log);
  }
  return std::nullopt;
}

const std::string& Devplane::base() const {
  return plane_->base;
}

const std::string& Devplane::token() const {
  return plane_->token;
}

std::string Devplane::loginURL() const {
  return plane_->base + "/login?secret=" + plane_->approvals.secret();
}

void Devplane::openLog() {
  std::lock_guard lock(log_->mu);
  for (const std::string& line : log_->held) {
    std::fputs((line + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
  log_->held.clear();
  log_->open = true;
}

Status Devplane::loadToken() {
  std::string path = plane_->opts.dataDir + "/token";
  bool missing = false;
  auto text = readFile(path, &missing);
  if (text && !trimSpace(*text).empty()) {
    plane_->token = trimSpace(*text);
    ::chmod(path.c_str(), 0600);
    return std::nullopt;
  }
  if (!text && !missing) {
    return text.error();
  }
  plane_->token = "vdp_" + randomHex(24);
  return writeFileAtomic(path, plane_->token + "\n", 0600);
}

Status Devplane::tidyState() {
  auto removed = removeOrphanBuilds(plane_->store, plane_->opts.dataDir + "/builds");
  if (!removed) {
    return removed.error();
  }
  if (auto e = pruneDeviceCodes(plane_->store.db(), nowMs())) {
    return e;
  }
  return pruneLogs(plane_->store.db());
}

Status Devplane::start() {
  const Options& opts = plane_->opts;
  // The folder is made private below; a folder other users share (such as /tmp) stays theirs.
  struct stat st {};
  if (::stat(opts.dataDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      ((st.st_mode & S_ISVTX) != 0 || st.st_uid != ::geteuid())) {
    return Error("the data folder " + opts.dataDir +
                 " is shared with other users or belongs to another one; choose a folder of "
                 "your own");
  }
  if (auto e = makeDirs(opts.dataDir + "/builds", 0700)) {
    return e;
  }
  ::chmod(opts.dataDir.c_str(), 0700);
  if (auto e = plane_->dataLock.take(opts.dataDir)) {
    return e;
  }
  if (auto e = loadToken()) {
    return e;
  }
  if (auto e = plane_->store.open(opts.dataDir + "/devplane.db")) {
    return e;
  }
  if (auto e = tidyState()) {
    return e;
  }
  route();
  int port = opts.port;
  if (port == 0) {
    port = http_->bind_to_any_port(opts.host);
    if (port < 0) {
      return Error("listen on " + opts.host + ": no free port");
    }
  } else if (!http_->bind_to_port(opts.host, port)) {
    return Error("listen on " + baseURL(opts.host, port).substr(7) +
                 ": the address is in use or not available");
  }
  http_->deepenBacklog();
  plane_->base = baseURL(opts.host, port);
  plane_->port = port;
  plane_->approvals.init();
  if (auto e = chooseEngine()) {
    return e;
  }
  if (auto e = plane_->engine->start()) {
    return e;
  }
  return plane_->builder.start(*plane_->engine);
}

void Devplane::route() {
  uint64_t maxUpload = plane_->opts.maxUpload;
  // Uploads may reach the limit plus the form's own framing; the handler applies the exact limit.
  http_->set_payload_max_length(static_cast<size_t>(maxUpload + kFormFraming));
  // A client that asks before sending learns at once that an oversized upload will be refused.
  http_->set_expect_100_continue_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        uint64_t length = req.get_header_value<uint64_t>("Content-Length");
        if (length > bodyLimit(req, *plane_)) {
          res.status = 413;
          return 413;
        }
        return 100;
      });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // Requests that may carry a body read it themselves, after the checks that need none of it.
  httplib::Server::HandlerWithContentReader reading =
      [this](const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& reader) { handleWithBody(req, res, reader); };
  http_->Get(".*", handler);
  http_->Post(".*", reading);
  http_->Put(".*", reading);
  http_->Patch(".*", reading);
  http_->Delete(".*", reading);
  http_->Options(".*", handler);
  // Any other method with a body would be read whole before routing; it has no route anyway.
  http_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // The library would answer byte ranges itself, copying each one into memory; the app files
    // answer them from the disk and every other answer is whole. `req` is the library's own
    // request, not const, handed over as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    static const std::vector<std::string> routed = {"GET",   "HEAD",   "POST",   "PUT",
                                                    "PATCH", "DELETE", "OPTIONS"};
    if (std::find(routed.begin(), routed.end(), req.method) != routed.end()) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 404;
    GuardedServer::closeAfterAnswer();
    return httplib::Server::HandlerResponse::Handled;
  });
  installAnswerHooks();
}

void Devplane::installAnswerHooks() {
  uint64_t maxUpload = plane_->opts.maxUpload;
  http_->set_error_handler([maxUpload](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) {
      return;
    }
    if (res.status == 413) {
      refuseTooLarge(res, maxUpload);
    } else if (req.path.starts_with("/api/")) {
      sendError(res, res.status, "request failed with status " + std::to_string(res.status),
                "error");
    }
  });
  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
          what = "internal error";
        }
        sendError(res, 500, what, "internal");
      });
  http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    // The path is the client's text, decoded: shown inert, so it cannot steer the terminal.
    plane_->log(rfc3339(nowMs()) + " " + visibleText(req.method + " " + req.path) + " " +
                std::to_string(res.status));
  });
}

void Devplane::handleWithBody(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  Exchange x{*plane_, req, res};
  uint64_t limit = bodyLimit(req, *plane_);
  // Everything that can be refused without the body is refused before a byte of it is read;
  // the connection then closes, so the unread rest is never taken for a request.
  auto seg = appHostSlug(req.get_header_value("Host")) ? std::nullopt : apiSegments(req.path);
  if (seg && !deviceSignIn(*seg) && !authorised(req, *plane_)) {
    refuseToken(x);
    GuardedServer::closeAfterAnswer();
    return;
  }
  std::string encoding = toLower(trimSpace(req.get_header_value("Content-Encoding")));
  if (!encoding.empty() && encoding != "identity") {
    sendError(res, 415, "request bodies with a Content-Encoding are not accepted",
              "unsupported_encoding");
    GuardedServer::closeAfterAnswer();
    return;
  }
  if (req.has_header("Content-Length") &&
      req.get_header_value<uint64_t>("Content-Length") > limit) {
    refuseTooLarge(res, limit == kSmallBody ? kSmallBody : plane_->opts.maxUpload);
    GuardedServer::closeAfterAnswer();
    return;
  }
  // A chunked or unsized body is read up to the limit and no further.
  httplib::Request full = req;
  uint64_t taken = 0;
  bool over = false;
  auto take = [&](std::string& into, const char* data, size_t n) {
    taken += n;
    if (taken > limit) {
      over = true;
      return false;
    }
    into.append(data, n);
    return true;
  };
  bool read = false;
  if (req.is_multipart_form_data()) {
    std::string* part = nullptr;
    read = reader(
        [&](const httplib::MultipartFormData& file) {
          part = &full.files.emplace(file.name, file)->second.content;
          return true;
        },
        [&](const char* data, size_t n) { return part != nullptr && take(*part, data, n); });
  } else {
    read = reader([&](const char* data, size_t n) { return take(full.body, data, n); });
  }
  if (!read) {
    if (over || res.status == 413) {
      refuseTooLarge(res, limit == kSmallBody ? kSmallBody : plane_->opts.maxUpload);
    } else {
      res.status = 400;
    }
    GuardedServer::closeAfterAnswer();
    return;
  }
  handle(full, res);
}

void Devplane::handle(const httplib::Request& req, httplib::Response& res) {
  Exchange x{*plane_, req, res};
  const std::string& p = req.path;
  std::string host = req.get_header_value("Host");
  // An app answers on its own origin, and nothing else does there: no page of an app can reach
  // the API or the sign-in pages as their own origin, nor send the owner's cookie.
  if (auto slug = appHostSlug(host)) {
    ingress(x, *slug);
    return;
  }
  if (p.starts_with("/api/")) {
    api(x);
    // Every change that was let through is written down, sign-in excepted.
    bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (changes && res.status < 400 && !p.starts_with("/api/v1/auth/")) {
      plane_->store.record("INSERT INTO audit(at, actor, action, resource) VALUES(?1, ?2, ?3, ?4)",
                           {rfc3339(nowMs()), std::string(kUserEmail), req.method, p});
    }
  } else if (!host.empty() && host != plane_->base.substr(7)) {
    // The pages live on the one origin the printed addresses name, where the owner's cookie is.
    if (req.method == "GET" || req.method == "HEAD") {
      res.set_redirect(plane_->base + req.target, 301);
    } else {
      sendHtml(
          res, 403,
          htmlPage("Refused", "<p>Forms are taken on " + htmlEscape(plane_->base) + " only.</p>"));
    }
  } else if (p == "/") {
    landing(x);
  } else if (p == "/login") {
    loginPage(x);
  } else if (p == "/device") {
    req.method == "POST" ? deviceDecide(x) : devicePage(x);
  } else if (p == "/cli/auth") {
    req.method == "POST" ? consoleDecide(x) : consolePage(x);
  } else if (p == "/apps" || p.starts_with("/apps/")) {
    redirectToApp(x);
  } else {
    sendHtml(res, 404, htmlPage("Not found", "<p>Nothing lives at this address.</p>"));
  }
}

bool Devplane::serve() {
  return http_->listen_after_bind();
}

void Devplane::stop() {
  plane_->builder.stop();
  http_->stop();
  http_->halt();
}

}  // namespace vorlik::devplane
