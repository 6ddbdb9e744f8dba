#include "devplane/ingress.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "devplane/pages.h"
#include "devplane/upkeep.h"
#include "devplane/util.h"
#include "util/fs.h"
#include "util/text.h"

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
  std::string want = root + rel;
  if (::realpath(want.c_str(), buf) == nullptr) {
    return std::nullopt;
  }
  std::string real = buf;
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string index = real + "/index.html";
    if (::realpath(index.c_str(), buf) == nullptr) {
      return std::nullopt;
    }
    real = buf;
  }
  if (real != realRoot && !real.starts_with(realRoot + "/")) {
    return std::nullopt;
  }
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return real;
}

void accessLog(Exchange& x, const std::string& appId, int status, size_t bytes) {
  std::string line = x.req.remote_addr + " - - [" + rfc3339(nowMs()) + "] \"" + x.req.method + " " +
                     x.req.path + " HTTP/1.1\" " + std::to_string(status) + " " +
                     std::to_string(bytes);
  // Anyone may visit an app, so its log keeps only the newest lines.
  if (auto e = x.db().execAll(
          {{"INSERT INTO logs(app_id, at, line) VALUES(?1, ?2, ?3)", {appId, nowMs(), line}},
           pruneLogStatement(appId)})) {
    x.plane.log("database: " + e->text());
  }
}

// An HTML answer that reached the app, with its access-log line.
void answer(Exchange& x, const AppRow& app, int status, const std::string& page) {
  sendHtml(x.res, status, page);
  accessLog(x, app.id, status, status == 200 ? page.size() : 0);
}

void notFound(Exchange& x, const AppRow& app, const char* why) {
  answer(x, app, 404, htmlPage("Not found", std::string("<p>") + why + "</p>"));
}

// The running deployment's page: its site's file at `rest`, or a placeholder when it has none.
void serveDeployment(Exchange& x, const AppRow& app, const DeploymentRow& dep,
                     const std::vector<std::string>& rest) {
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
  std::string site = x.plane.opts.dataDir + "/builds/" + dep.buildId + "/ctx";
  if (!dep.site->empty()) {
    site += "/" + *dep.site;
  }
  std::string rel;
  for (const std::string& s : rest) {
    rel += "/" + s;
  }
  auto file = resolveInside(site, rel);
  if (!file) {
    notFound(x, app, "No file at this address.");
    return;
  }
  auto data = readFile(*file);
  if (!data) {
    notFound(x, app, "No file at this address.");
    return;
  }
  x.res.status = 200;
  x.res.set_content(*data, contentTypeFor(*file));
  accessLog(x, app.id, 200, data->size());
}

}  // namespace

void ingress(Exchange& x) {
  std::vector<std::string> seg = segmentsOf(x.req.path);
  // seg[0] == "apps"
  auto app = seg.size() < 2 ? std::nullopt : x.store().appBySlug(seg[1]);
  if (!app) {
    sendHtml(x.res, 404, htmlPage("No such app", "<p>Nothing is deployed at this address.</p>"));
    return;
  }
  std::string prefix = "/apps/" + seg[1];
  if (x.req.path == prefix) {
    x.res.set_redirect(prefix + "/", 301);
    return;
  }
  auto dep = x.store().currentDeployment(app->id);
  if (!dep || dep->readyAt > nowMs() || app->replicas == 0) {
    answer(x, *app, 503,
           htmlPage("Not running yet",
                    "<p>" + htmlEscape(app->name) + " has no ready replica at the moment.</p>"));
    return;
  }
  if (dep->exposePort != 0 && dep->exposePort != app->port) {
    answer(x, *app, 502, badGatewayPage());
    return;
  }
  std::vector<std::string> rest(seg.begin() + 2, seg.end());
  for (const std::string& s : rest) {
    if (s == "." || s == "..") {
      sendHtml(x.res, 400, htmlPage("Bad request", "<p>That path is not allowed.</p>"));
      return;
    }
  }
  serveDeployment(x, *app, *dep, rest);
}

void landing(Exchange& x) {
  auto apps = x.store().apps();
  std::string list;
  if (apps) {
    for (const AppRow& a : *apps) {
      list += "<p><a href=\"/apps/" + htmlEscape(a.slug) + "/\">" + htmlEscape(a.name) + "</a></p>";
    }
  }
  sendHtml(x.res, 200,
           htmlPage("vorlik devplane",
                    "<p>A local control plane for <code>vorlik</code>. Its API lives under "
                    "<code>/api/v1</code>.</p>" +
                        (list.empty() ? "<p>No apps yet.</p>" : list)));
}

}  // namespace vorlik::devplane
