// A deployed app's page in a real browser, in the owner's browser that can approve sign-ins.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "harness.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace vorlik::test {
namespace {

// What the app's script tries: ask for a device code, approve it with the owner's cookie on the
// devplane's own form, then exchange the code for the token. It reports each step to its parent.
constexpr const char* kAttackPage = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const api = "API_BASE";
  const steps = [];
  try {
    const r = await fetch(api + "/api/v1/auth/device/code", {method: "POST", credentials: "include"});
    steps.push("code " + r.status);
    const c = await r.json();
    const form = new URLSearchParams({user_code: c.user_code, action: "approve"});
    const a = await fetch(api + "/device", {method: "POST", body: form, credentials: "include"});
    steps.push("approve " + a.status);
    const t = await fetch(api + "/api/v1/auth/device/token", {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({device_code: c.device_code})});
    steps.push("token " + (await t.text()));
  } catch (e) {
    steps.push("stopped: " + e);
  }
  parent.postMessage("attack ran: " + steps.join(" | "), "*");
})();
</script></body></html>
)HTML";

// The owner's browser session: it opens the printed login address, then the app's page.
constexpr const char* kStartPage = R"HTML(<!doctype html>
<html><body><pre id="out">waiting</pre>
<iframe id="login" src="LOGIN_URL"></iframe>
<script>
window.addEventListener("message", (e) => {
  document.getElementById("out").textContent = e.data;
  fetch("/report", {method: "POST", body: e.data});
});
document.getElementById("login").addEventListener("load", () => {
  const app = document.createElement("iframe");
  app.src = "APP_URL" + "attack.html";
  document.body.appendChild(app);
});
</script></body></html>
)HTML";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
  return text;
}

TEST(DevplaneAppOrigin, AnAppsPageInTheOwnersBrowserCannotSignIn) {
  if (auto why = missingTool("chromium", "chromium")) {
    GTEST_SKIP() << *why;
  }
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  auto c = plane.client();
  Json app = createApp(c, "attack", 80);
  std::string id = app.value("id", "");
  std::string tar =
      makeTar({file("Dockerfile", "FROM nginx:alpine\nCOPY . /usr/share/nginx/html\n"),
               file("index.html", "<p>shop</p>\n"),
               file("attack.html", replaced(kAttackPage, "API_BASE", plane.url))});
  ASSERT_EQ(uploadContext(c, id, tar)->status, 200);
  ASSERT_EQ(finishedBuild(c, id)["status"], "success");
  runningStatus(c, id);
  std::string appUrl =
      bodyOf(c.Get(("/api/v1/apps/" + id + "/ingress-url").c_str())).value("url", "");
  ASSERT_FALSE(appUrl.empty());

  // The browser starts on a page of loopback (the same site as the devplane's address).
  httplib::Server start;
  std::mutex mu;
  std::string report;
  const std::string page =
      replaced(replaced(kStartPage, "LOGIN_URL", plane.loginUrl), "APP_URL", appUrl);
  start.Get("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
  });
  start.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    report = req.body;
    res.status = 204;
  });
  int port = start.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { start.listen_after_bind(); });

  Child browser(
      toolPath("chromium"),
      {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + tmp.file("profile"), "--virtual-time-budget=20000", "--dump-dom",
       "http://127.0.0.1:" + std::to_string(port) + "/start"},
      {{"HOME", tmp.path()}, {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"}},
      tmp.path());
  bool reported = eventually(
      [&] {
        std::lock_guard lock(mu);
        return !report.empty();
      },
      std::chrono::seconds(90));
  start.stop();
  serving.join();
  if (!reported) {
    browser.readUntil("</html>", std::chrono::seconds(10));
  }
  ASSERT_TRUE(reported) << "the app's page never reported; the browser shows:\n"
                        << browser.out << "\nthe devplane's log:\n"
                        << plane.log();

  // The owner's browser did open the printed address, and the app's script ran in it.
  EXPECT_NE(plane.log().find(" GET /login 200"), std::string::npos) << plane.log();
  EXPECT_TRUE(report.starts_with("attack ran: ")) << report;
  EXPECT_EQ(report.find(plane.token), std::string::npos) << report;
  EXPECT_EQ(plane.log().find(" POST /device 200"), std::string::npos) << plane.log();
  EXPECT_TRUE(appUrl.starts_with("http://attack.localhost:")) << appUrl;
}

}  // namespace
}  // namespace vorlik::test
