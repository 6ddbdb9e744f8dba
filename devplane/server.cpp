#include "devplane/server.h"

#include <httplib.h>
#include <sys/stat.h>

#include <cstdio>

#include "devplane/exchange.h"
#include "devplane/ingress.h"
#include "devplane/pages.h"
#include "devplane/plane.h"
#include "devplane/routes.h"
#include "devplane/signin_pages.h"
#include "devplane/util.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/url.h"

namespace vorlik::devplane {
namespace {

// /api/…: the device sign-in without a token, everything else with the bearer token.
void api(Exchange& x) {
  std::vector<std::string> seg = segmentsOf(x.req.path);
  // seg[0] == "api"
  if (seg.size() < 3 || seg[1] != "v1") {
    x.noRoute();
    return;
  }
  seg.erase(seg.begin(), seg.begin() + 2);
  const std::string& m = x.req.method;
  if (seg.size() == 3 && seg[0] == "auth" && seg[1] == "device") {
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
  std::string auth = x.req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ") || !constantTimeEqual(auth.substr(7), x.plane.token)) {
    sendError(x.res, 401, "missing or invalid API token", "unauthorized");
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

Devplane::Devplane(Options opts)
    : plane_(std::make_unique<Plane>(std::move(opts))), http_(std::make_unique<httplib::Server>()) {
  plane_->log = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
}

Devplane::~Devplane() {
  stop();
}

const std::string& Devplane::base() const {
  return plane_->base;
}

const std::string& Devplane::token() const {
  return plane_->token;
}

void Devplane::setLogSink(std::function<void(const std::string&)> sink) {
  plane_->log = std::move(sink);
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

Status Devplane::start() {
  const Options& opts = plane_->opts;
  if (auto e = makeDirs(opts.dataDir + "/builds", 0700)) {
    return e;
  }
  ::chmod(opts.dataDir.c_str(), 0700);
  if (auto e = loadToken()) {
    return e;
  }
  if (auto e = plane_->store.open(opts.dataDir + "/devplane.db")) {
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
  plane_->base = baseURL(opts.host, port);
  return plane_->builder.start();
}

void Devplane::route() {
  uint64_t maxUpload = plane_->opts.maxUpload;
  // Uploads may reach the limit plus the form's own framing; the handler applies the exact limit.
  http_->set_payload_max_length(static_cast<size_t>(maxUpload) + 64ull * 1024);
  // A client that asks before sending learns at once that an oversized upload will be refused.
  http_->set_expect_100_continue_handler(
      [maxUpload](const httplib::Request& req, httplib::Response& res) {
        uint64_t length = req.get_header_value<uint64_t>("Content-Length");
        if (length > maxUpload + 64ull * 1024) {
          res.status = 413;
          return 413;
        }
        return 100;
      });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_->Get(".*", handler);
  http_->Post(".*", httplib::Server::Handler(handler));
  http_->Put(".*", httplib::Server::Handler(handler));
  http_->Patch(".*", httplib::Server::Handler(handler));
  http_->Delete(".*", httplib::Server::Handler(handler));
  http_->Options(".*", handler);
  http_->set_error_handler([maxUpload](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) {
      return;
    }
    if (res.status == 413) {
      sendError(res, 413,
                "the upload is larger than this control plane accepts (" +
                    std::to_string(maxUpload) + " bytes)",
                "too_large");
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
    plane_->log(rfc3339(nowMs()) + " " + req.method + " " + req.path + " " +
                std::to_string(res.status));
  });
}

void Devplane::handle(const httplib::Request& req, httplib::Response& res) {
  Exchange x{*plane_, req, res};
  const std::string& p = req.path;
  if (p.starts_with("/api/")) {
    api(x);
    // Every change that was let through is written down, sign-in excepted.
    bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (changes && res.status < 400 && !p.starts_with("/api/v1/auth/")) {
      plane_->store.record("INSERT INTO audit(at, actor, action, resource) VALUES(?1, ?2, ?3, ?4)",
                           {rfc3339(nowMs()), std::string(kUserEmail), req.method, p});
    }
  } else if (p == "/") {
    landing(x);
  } else if (p == "/device") {
    req.method == "POST" ? deviceDecide(x) : devicePage(x);
  } else if (p == "/cli/auth") {
    req.method == "POST" ? consoleDecide(x) : consolePage(x);
  } else if (p == "/apps" || p.starts_with("/apps/")) {
    ingress(x);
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
}

}  // namespace vorlik::devplane
