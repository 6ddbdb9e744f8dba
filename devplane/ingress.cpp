/*
 * Serves the apps themselves at <slug>.localhost hosts. It finds the app and its current
 * deployment, then either passes the request on to a ready replica when the engine runs
 * containers, or serves files from the build's context folder, whole or in byte ranges, when it
 * does not. Most answers that reach an app also add an access-log line to the app's rows in the
 * logs table. Paths under /apps/<slug> are redirected to the app's own origin, and a landing page
 * lists the apps.
 */
#include "devplane/ingress.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "devplane/byte_ranges.h"
#include "devplane/local_http.h"
#include "devplane/pages.h"
#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/fs.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace vorlik::devplane {
namespace {

std::string contentTypeFor(const std::string& path) {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".xml", "application/xml"},
  };
  // The first suffix that matches in lowercase decides, so "APP.JS" is text/javascript. An unknown
  // or missing extension gets application/octet-stream.
  std::string lower = toLower(path);
  for (const auto& [ext, type] : types) {
    if (lower.ends_with(ext)) {
      return type;
    }
  }
  return "application/octet-stream";
}

// The real path of `rel` below `root` (a folder gives its index.html), or nullopt when it
// does not exist or its real path lies outside `root`.
std::optional<std::string> resolveInside(const std::string& root, const std::string& rel) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  std::string realRoot = buf;
  // realpath follows symlinks, which is why the containment check below is made on the resolved
  // path rather than on the joined text.
  std::string want = root + rel;
  if (::realpath(want.c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  std::string real = buf;
  struct stat st {};
  // A folder resolves once more through its index.html, so a symlinked index is also checked
  // against the root. A folder without one fails there.
  if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string index = real + "/index.html";
    if (::realpath(index.c_str(), buf) == nullptr) {
      return std::nullopt;
    }
    real = buf;
  }
  // The "/" suffix keeps a sibling folder such as /data/ctx2 from passing as inside /data/ctx.
  if (real != realRoot && !real.starts_with(realRoot + "/")) {
    return std::nullopt;
  }
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return real;
}

void accessLog(Exchange& x, const std::string& appId, int status, size_t bytes) {
  // The method and path are the visitor's text: kept inert for whoever reads the log.
  std::string line = x.req.remote_addr + " - - [" + rfc3339(nowMs()) + "] \"" +
                     visibleText(x.req.method + " " + x.req.path) + " HTTP/1.1\" " +
                     std::to_string(status) + " " + std::to_string(bytes);
  // Anyone may visit an app, so its log keeps only the newest lines.
  if (auto e = x.db().execAll(
          {{"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)", {appId, nowMs(), line}},
           pruneLogStatement(appId)})) {
    // A failed insert is only reported in the devplane's own log; the answer already chosen still
    // goes out.
    x.plane.log("database: " + e->text());
  }
}

// An HTML answer that reached the app, with its access-log line.
void answer(Exchange& x, const AppRow& app, int status, const std::string& page) {
  sendHtml(x.res, status, page);
  // Only a 200 counts the page's bytes in the log; error pages log 0.
  accessLog(x, app.id, status, status == 200 ? page.size() : 0);
}

void notFound(Exchange& x, const AppRow& app, const char* why) {
  answer(x, app, 404, htmlPage("Not found", std::string("<p>") + why + "</p>"));
}

// The pieces of an answer read from a file: texts and spans of the file, in order.
struct Piece {
  std::string text;
  uint64_t offset = 0;
  uint64_t length = 0;  // of the file span; 0 for a text
};

// Streams `pieces` from `fd` as the answer's body, a buffer at a time.
void streamPieces(httplib::Response& res, std::shared_ptr<UniqueFd> fd, std::vector<Piece> pieces,
                  const std::string& type) {
  // The declared length is the sum of all pieces: a text counts its own bytes and a file span
  // counts its length.
  uint64_t total = 0;
  for (const Piece& p : pieces) {
    total += p.text.empty() ? p.length : p.text.size();
  }
  // The library asks for bytes from `offset` on. The provider skips the whole pieces before that
  // offset and writes at most the rest of one text, or one 64 KiB read of a file span, per call.
  // For example, pieces [text of 50, span of 1000] at offset 80 skip the text and read from file
  // byte span.offset + 30.
  auto provider = [fd, pieces = std::move(pieces)](size_t offset, size_t, httplib::DataSink& sink) {
    uint64_t at = offset;
    for (const Piece& p : pieces) {
      uint64_t size = p.text.empty() ? p.length : p.text.size();
      if (at >= size) {
        at -= size;
        continue;
      }
      if (!p.text.empty()) {
        return sink.write(p.text.data() + at, static_cast<size_t>(size - at));
      }
      std::array<char, 65536> buf{};
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
      ssize_t n = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(p.offset + at));
      // A read that returns no bytes or an error gives false, which ends the answer.
      return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
    }
    // An offset beyond every piece has nothing left to give.
    return false;
  };
  res.set_content_provider(static_cast<size_t>(total), type, std::move(provider));
}

// The file at `path` as the app's answer, streamed from the disk, whole or in the byte ranges
// the request asks for.
void sendFile(Exchange& x, const AppRow& app, const std::string& path) {
  // The descriptor is shared with the provider, because the provider lives on after this call and
  // reads while the answer is sent.
  auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!*fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    notFound(x, app, "No file at this address.");
    return;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string type = contentTypeFor(path);
  x.res.set_header("Accept-Ranges", "bytes");
  // The plan decides the answer's shape: 416 with the file size, the whole file as 200, one range
  // as a plain 206, or several ranges as a multipart body.
  RangePlan plan = planRanges(x.req.get_header_value("Range"), size);
  if (plan.kind == RangePlan::Kind::Unsatisfiable) {
    x.res.status = 416;
    x.res.set_header("Content-Range", "bytes */" + std::to_string(size));
    x.res.set_content("The range asked for lies outside the file.\n", "text/plain; charset=utf-8");
    accessLog(x, app.id, 416, 0);
    return;
  }
  std::vector<Piece> pieces;
  uint64_t sent = 0;
  if (plan.kind == RangePlan::Kind::Whole) {
    x.res.status = 200;
    pieces.push_back({.text = {}, .offset = 0, .length = size});
    sent = size;
  } else if (plan.parts.size() == 1) {
    const ByteRange& r = plan.parts[0];
    x.res.status = 206;
    x.res.set_header("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                          std::to_string(r.last) + "/" + std::to_string(size));
    // Ranges are inclusive, so bytes 0-99 make 100 bytes.
    pieces.push_back({.text = {}, .offset = r.first, .length = r.last - r.first + 1});
    sent = r.last - r.first + 1;
  } else {
    // Each part gets a header block naming its range, then the span, then CRLF, and a closing
    // boundary ends the body. `sent` counts only file bytes, not these texts.
    std::string boundary = randomHex(16);
    x.res.status = 206;
    for (const ByteRange& r : plan.parts) {
      pieces.push_back({.text = "--" + boundary + "\r\nContent-Type: " + type +
                                "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
                                std::to_string(r.last) + "/" + std::to_string(size) + "\r\n\r\n",
                        .offset = 0,
                        .length = 0});
      pieces.push_back({.text = {}, .offset = r.first, .length = r.last - r.first + 1});
      pieces.push_back({.text = "\r\n", .offset = 0, .length = 0});
      sent += r.last - r.first + 1;
    }
    pieces.push_back({.text = "--" + boundary + "--\r\n", .offset = 0, .length = 0});
    type = "multipart/byteranges; boundary=" + boundary;
  }
  // An empty file still answers; a provider of no bytes is never asked.
  if (size == 0) {
    x.res.set_content("", type);
  } else {
    streamPieces(x.res, std::move(fd), std::move(pieces), type);
  }
  accessLog(x, app.id, x.res.status, static_cast<size_t>(sent));
}

// The running deployment's page: its site's file at `rest`, or a placeholder when it has none.
void serveDeployment(Exchange& x, const AppRow& app, const DeploymentRow& dep,
                     const std::vector<std::string>& rest) {
  // A deployment without a site serves only its root, as a placeholder page naming the build; any
  // deeper path is 404.
  if (!dep.site) {
    if (!rest.empty()) {
      notFound(x, app, "This app serves no files.");
      return;
    }
    answer(x, app, 200,
           htmlPage(app.name, "<p>Build " + std::to_string(dep.buildNumber) + " of <code>" +
                                  htmlEscape(app.name) + "</code> is running (<code>" +
                                  htmlEscape(dep.imageUrl) + "</code>, build <code>" +
                                  htmlEscape(dep.buildId) + "</code>).</p>"));
    return;
  }
  // Files come from the unpacked context of the deployment's build, narrowed to its site folder
  // when one is named. An empty site means the whole context.
  std::string site = x.plane.opts.dataDir + "/builds/" + dep.buildId + "/ctx";
  if (!dep.site->empty()) {
    site += "/" + *dep.site;
  }
  std::string rel;
  // The segments are rejoined as "/a/b". No segments give "", which leads to the site folder's
  // index.html.
  for (const std::string& s : rest) {
    rel += "/" + s;
  }
  auto file = resolveInside(site, rel);
  if (!file) {
    notFound(x, app, "No file at this address.");
    return;
  }
  sendFile(x, app, *file);
}

// True for a header that concerns one connection only, which a proxy does not pass on: the
// standard ones and those the Connection header names. Content-Length is each side's own, and an
// Expect was answered here already.
bool hopByHop(const std::string& name, const std::string& connection) {
  static const std::vector<std::string> always = {"connection",
                                                  "keep-alive",
                                                  "proxy-authenticate",
                                                  "proxy-authorization",
                                                  "te",
                                                  "trailer",
                                                  "transfer-encoding",
                                                  "upgrade",
                                                  "content-length",
                                                  "expect"};
  std::string lower = toLower(name);
  if (std::find(always.begin(), always.end(), lower) != always.end()) {
    return true;
  }
  // The Connection header's comma-separated tokens name further headers to drop. They are compared
  // trimmed and in lowercase.
  for (const std::string& token : split(toLower(connection), ',')) {
    if (trimSpace(token) == lower) {
      return true;
    }
  }
  return false;
}

// The request passed to the replica at `port`; its answer passed back, or 502 when the
// replica refuses or breaks off, as a proxy in front of it would answer.
void proxyToReplica(Exchange& x, const AppRow& app, int port) {
  // The whole answer is buffered in memory. Once the body grows past 64 MiB, onData returns false
  // to ask the exchange to stop.
  constexpr size_t kMaxAnswer = size_t{64} << 20;
  LocalRequest req{.method = x.req.method,
                   .target = x.req.target,
                   .body = x.req.body,
                   .timeout = std::chrono::seconds(60)};
  std::string connection = x.req.get_header_value("Connection");
  for (const auto& [name, value] : x.req.headers) {
    // Any X-Forwarded-For the client sent is dropped and replaced by the client's own address
    // alone.
    if (!hopByHop(name, connection) && toLower(name) != "x-forwarded-for") {
      req.headers.emplace_back(name, value);
    }
  }
  req.headers.emplace_back("X-Forwarded-For", x.req.remote_addr);
  std::string body;
  req.onData = [&](std::string_view bytes) {
    body.append(bytes);
    return body.size() <= kMaxAnswer;
  };
  auto res = exchangeLocal({.socketPath = "", .port = port}, req);
  if (!res) {
    answer(x, app, 502, badGatewayPage());
    return;
  }
  std::string type = "application/octet-stream";
  std::string answerConnection;
  // Every Connection header of the answer is joined with commas, so the tokens from all of them
  // name headers to drop.
  for (const auto& [name, value] : res->headers) {
    answerConnection += toLower(name) == "connection" ? value + "," : "";
  }
  for (const auto& [name, value] : res->headers) {
    // Content-Type goes to set_content rather than to a header, so it is not set twice. An answer
    // without one is sent as octet-stream.
    if (toLower(name) == "content-type") {
      type = value;
    } else if (!hopByHop(name, answerConnection)) {
      x.res.set_header(name, value);
    }
  }
  x.res.status = res->status;
  size_t size = body.size();
  x.res.set_content(std::move(body), type);
  accessLog(x, app.id, res->status, size);
}

}  // namespace

std::optional<std::string> appHostSlug(std::string_view host) {
  // A port is cut at the last colon, and a host with no colon is taken whole.
  // "Shop.localhost:8080" gives "shop", while "localhost" alone or a slug with dots or underscores
  // gives nullopt.
  std::string name = toLower(std::string(host.substr(0, host.rfind(':'))));
  if (host.find(':') == std::string_view::npos) {
    name = toLower(std::string(host));
  }
  constexpr std::string_view kSuffix = ".localhost";
  if (!name.ends_with(kSuffix) || name.size() == kSuffix.size()) {
    return std::nullopt;
  }
  std::string slug = name.substr(0, name.size() - kSuffix.size());
  if (slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
    return std::nullopt;
  }
  return slug;
}

std::string appOrigin(const Plane& plane, const std::string& slug) {
  return "http://" + slug + ".localhost:" + std::to_string(plane.port);
}

void ingress(Exchange& x, const std::string& slug) {
  auto app = x.store().appBySlug(slug);
  if (!app) {
    sendHtml(x.res, 404, htmlPage("No such app", "<p>Nothing is deployed at this address.</p>"));
    return;
  }
  auto dep = x.store().currentDeployment(app->id);
  // A container engine with a ready replica takes the request first, whatever the deployment's
  // readyAt says.
  if (dep && app->replicas != 0 && x.plane.engine->runsContainers()) {
    if (auto replica = x.plane.engine->nextReplica(app->id)) {
      proxyToReplica(x, *app, *replica);
      return;
    }
  }
  // A container engine reaches this only when no replica is ready, so it answers 503 here. For a
  // file-serving engine, the same 503 covers a deployment that is missing, not yet ready, or
  // scaled to zero.
  if (!dep || dep->readyAt > nowMs() || app->replicas == 0 || x.plane.engine->runsContainers()) {
    answer(x, *app, 503,
           htmlPage("Not running yet",
                    "<p>" + htmlEscape(app->name) + " has no ready replica at the moment.</p>"));
    return;
  }
  // A deployment whose build exposed a port other than the app's port gets 502; an exposePort of 0
  // passes.
  if (dep->exposePort != 0 && dep->exposePort != app->port) {
    answer(x, *app, 502, badGatewayPage());
    return;
  }
  std::vector<std::string> rest = segmentsOf(x.req.path);
  // Dot segments are refused before any file lookup takes place.
  for (const std::string& s : rest) {
    if (s == "." || s == "..") {
      sendHtml(x.res, 400, htmlPage("Bad request", "<p>That path is not allowed.</p>"));
      return;
    }
  }
  serveDeployment(x, *app, *dep, rest);
}

void redirectToApp(Exchange& x) {
  std::vector<std::string> seg = segmentsOf(x.req.path);
  // seg[0] == "apps"
  if (seg.size() < 2 || !appHostSlug(seg[1] + ".localhost") ||
      (x.req.method != "GET" && x.req.method != "HEAD")) {
    // Any other method, or a missing or invalid slug, gets the same 404 as an unknown app.
    sendHtml(x.res, 404, htmlPage("No such app", "<p>Nothing is deployed at this address.</p>"));
    return;
  }
  // The rest of the address as the client wrote it, escapes and query kept.
  std::string prefix = "/apps/" + seg[1];
  // The raw target is used rather than the decoded path, so "/apps/shop/a%20b?x=1" keeps
  // "/a%20b?x=1", and "/apps/shop" becomes "/".
  std::string rest = x.req.target.starts_with(prefix) ? x.req.target.substr(prefix.size()) : "";
  if (!rest.starts_with("/")) {
    rest = "/" + rest;
  }
  // 301 is a permanent redirect, so browsers may cache it.
  x.res.set_redirect(appOrigin(x.plane, seg[1]) + rest, 301);
}

void landing(Exchange& x) {
  auto apps = x.store().apps();
  std::string list;
  // When listing the apps fails, the page shows "No apps yet." rather than an error.
  if (apps) {
    for (const AppRow& a : *apps) {
      list += "<p><a href=\"" + htmlEscape(appOrigin(x.plane, a.slug)) + "/\">" +
              htmlEscape(a.name) + "</a></p>";
    }
  }
  sendHtml(x.res, 200,
           htmlPage("vorlik devplane",
                    "<p>A local control plane for <code>vorlik</code>. Its API lives under "
                    "<code>/api/v1</code>.</p>" +
                        (list.empty() ? "<p>No apps yet.</p>" : list)));
}

}  // namespace vorlik::devplane
