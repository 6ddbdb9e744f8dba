// What hostile or slow clients can make the devplane hold: memory and workers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "harness.h"
#include "support/raw_connection.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

// The process's peak resident memory in KiB.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// `zeros` zero bytes compressed with gzip: a small body that inflates to a large one.
std::string gzipOfZeros(size_t zeros) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string in(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t left = zeros; left > 0 || z.avail_in > 0;) {
    size_t n = std::min(left, in.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(n);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) {
      break;
    }
  }
  deflateEnd(&z);
  return out;
}

// Sends `head` then up to `total` body bytes (as chunks when `chunked`), stopping as soon as
// the server answers; returns the answer's status line.
std::string sendUntilAnswered(int port, const std::string& head, size_t total, bool chunked) {
  RawConnection conn(port);
  EXPECT_TRUE(conn.connected());
  conn.send(head);
  std::string piece(size_t{64} * 1024, 'x');
  std::string frame = chunked ? "10000\r\n" + piece + "\r\n" : piece;
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      break;  // answered (or closed) before the body ended
    }
    if (::send(conn.fd(), frame.data(), frame.size(), MSG_NOSIGNAL) < 0) {
      break;
    }
  }
  std::string answer = conn.readUntil("\r\n");
  return answer;
}

// Starts the peak resident memory afresh from the current one (Linux's clear_refs).
void resetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

#ifdef VORLIK_SANITIZE_BUILD
constexpr long kWorkingRoomKiB = 24L * 1024;
#else
constexpr long kWorkingRoomKiB = 8L * 1024;
#endif

int statusOf(const httplib::Result& res) {
  return res ? res->status : -1;
}

// A site of one file, `name`, deployed and running as app `slug`; returns the app's id.
std::string deploySite(DevplaneProcess& plane, const std::string& slug, const std::string& name,
                       const std::string& content) {
  auto c = plane.client();
  Json app = createApp(c, slug, 80);
  std::string id = app.value("id", "");
  std::string tar =
      makeTar({file("Dockerfile", "FROM nginx:alpine\nCOPY . /usr/share/nginx/html\n"),
               file("index.html", "<p>site</p>\n"), file(name, content)});
  EXPECT_EQ(statusOf(uploadContext(c, id, tar)), 200);
  EXPECT_EQ(finishedBuild(c, id)["status"], "success");
  runningStatus(c, id);
  return id;
}

// The status code of a raw answer's status line, or 0 when none arrived.
int statusOfLine(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

TEST(DevplaneBodies, RefusedBeforeTheyAreReadAndNeverHeldPastTheLimit) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"), {"-max-upload", "1M"});
  auto c = plane.client();
  Json app = createApp(c, "bodies", 80);
  std::string id = app["id"];
  long before = peakKiB(plane.pid());
  ASSERT_GT(before, 0);

  // 512 MB of zeros in about half a megabyte.
  std::string bomb = gzipOfZeros(size_t{512} << 20);
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  httplib::Headers gz = {{"Content-Encoding", "gzip"}};
  auto anon = plane.anonymous().Post("/api/v1/apps", gz, bomb, "application/json");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401) << anon->body;
  auto withToken = c.Post("/api/v1/apps", gz, bomb, "application/json");
  ASSERT_TRUE(withToken);
  EXPECT_EQ(withToken->status, 415) << withToken->body;
  EXPECT_FALSE(bodyOf(withToken).value("error", "").empty()) << withToken->body;

  // Bodies without a declared size stop at the limit, chunked or read to the end.
  const std::string target = "POST /api/v1/apps/" + id + "/build HTTP/1.1\r\nHost: x\r\n";
  const std::string token = "Authorization: Bearer " + plane.token + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
    const char* status;
  } cases[] = {
      {"chunked", target + token + "Transfer-Encoding: chunked\r\n\r\n", true, " 413 "},
      {"unsized", target + token + "Content-Type: application/x-tar\r\n\r\n", false, " 413 "},
      {"chunked without token", target + "Transfer-Encoding: chunked\r\n\r\n", true, " 401 "},
      {"declared huge", target + token + "Content-Length: 999999999999\r\n\r\n", false, " 413 "},
  };
  for (const Case& k : cases) {
    std::string status = sendUntilAnswered(plane.port, k.head, size_t{64} << 20, k.chunked);
    EXPECT_NE(status.find(k.status), std::string::npos) << k.name << ": " << status;
  }
  long after = peakKiB(plane.pid());
  // The limit (1 MB plus the form's framing) and a few MB of working room, not the bodies (64 MB
  // and more). AddressSanitizer holds freed blocks in quarantine and adds its own shadow, so a
  // sanitized devplane gets more room; still far below what reading a body whole would take.
#ifdef VORLIK_SANITIZE_BUILD
  constexpr long kRoomKiB = 24L * 1024;
#else
  constexpr long kRoomKiB = 8L * 1024;
#endif
  EXPECT_LT(after - before, kRoomKiB) << "peak grew from " << before << " to " << after << " KiB";
  EXPECT_EQ(c.Get(("/api/v1/apps/" + id + "/build-log").c_str())->status, 404);
  EXPECT_EQ(c.Get("/api/v1/apps")->status, 200) << "still serving";
}

TEST(DevplaneSlowClients, TricklingClientsAreCutAndOthersAreServed) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"), {"-request-timeout", "1s"});
  // More trickling clients than the server has workers, each sending a byte every 200 ms for at
  // most 8 s, or until the server closes its connection.
  constexpr int kClients = 40;
  std::atomic<int> cut = 0;
  std::atomic<int> trickling = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConnection conn(plane.port);
      std::string head = "GET /api/v1/apps HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
      for (size_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
        char byte = n < head.size() ? head[n] : 'a';
        if (::send(conn.fd(), &byte, 1, MSG_NOSIGNAL) != 1) {
          ++cut;
          return;
        }
        if (n == 1) {
          ++trickling;
        }
        pollfd p{conn.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
          char sink = 0;
          if (::recv(conn.fd(), &sink, 1, 0) <= 0) {
            ++cut;
            return;
          }
        }
      }
    });
  }
  // Once the clients hold their connections, an ordinary request still gets its answer.
  ASSERT_TRUE(eventually([&] { return trickling.load() == kClients; }, std::chrono::seconds(5)));
  auto c = plane.client();
  c.set_read_timeout(std::chrono::seconds(5));
  auto res = c.Get("/api/v1/apps");
  const int cutBeforeTheAnswer = cut.load();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // Served while they trickle: the answer did not wait for the server to cut them all (a client
  // sees its connection close at once, its poll wakes on the end of input).
  EXPECT_LT(cutBeforeTheAnswer, kClients);
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(cut.load(), kClients) << "connections left open past the request deadline";
}

TEST(DevplaneHeads, LargeHeadsAndManyHeaderLinesGet431) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  long before = peakKiB(plane.pid());
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"101 header lines", "GET /api/v1/apps HTTP/1.1\r\nHost: x\r\n" +
                               [] {
                                 std::string s;
                                 for (int i = 0; i < 100; ++i) {
                                   s += "X-" + std::to_string(i) + ": y\r\n";
                                 }
                                 return s;
                               }() +
                               "\r\n"},
      {"a 40 KB header line",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(size_t{40} * 1024, 'a') + "\r\n\r\n"},
  };
  for (const Case& k : cases) {
    RawConnection conn(plane.port);
    ASSERT_TRUE(conn.connected());
    conn.send(k.head);
    EXPECT_EQ(statusOfLine(conn.readUntil("\r\n")), 431) << k.name;
  }
  // Header lines without end, from several clients at once: each is cut at the head's size,
  // answered and closed, and the devplane holds none of it.
  std::vector<std::thread> senders;
  std::atomic<int> refused = 0;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      RawConnection conn(plane.port);
      std::string lines;
      for (int j = 0; j < 1000; ++j) {
        lines += "X-Endless: " + std::string(50, 'z') + "\r\n";
      }
      conn.send("GET /api/v1/apps HTTP/1.1\r\nHost: x\r\n");
      for (int round = 0; round < 2000; ++round) {
        if (::send(conn.fd(), lines.data(), lines.size(), MSG_NOSIGNAL) < 0) {
          break;
        }
        pollfd p{conn.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          break;
        }
      }
      if (statusOfLine(conn.readUntil("\r\n")) == 431) {
        ++refused;
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  EXPECT_EQ(refused.load(), 8);
  long after = peakKiB(plane.pid());
  EXPECT_LT(after - before, kWorkingRoomKiB) << "peak grew from " << before << " to " << after;
  // A head of ordinary size still passes (the library takes lines of up to 8 KB).
  auto ok = plane.client().Get("/api/v1/apps", {{"X-Long", std::string(size_t{7} * 1024, 'b')},
                                                {"X-Longer", std::string(size_t{7} * 1024, 'c')},
                                                {"X-Longest", std::string(size_t{7} * 1024, 'd')}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(DevplaneHeads, BytesDoNotExtendTheHeadDeadline) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"), {"-request-timeout", "1s"});
  // A head sent steadily in 500-byte lines, one every 100 ms: 60 lines (30 KB, under the size
  // limit) would take 6 s, and the head has 1 s however many bytes arrive.
  RawConnection conn(plane.port);
  ASSERT_TRUE(conn.connected());
  conn.send("GET /api/v1/apps HTTP/1.1\r\nHost: x\r\n");
  const std::string line = "X-Steady: " + std::string(488, 's') + "\r\n";
  int sent = 0;
  bool closed = false;
  for (; sent < 60 && !closed; ++sent) {
    if (::send(conn.fd(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
      closed = true;
      break;
    }
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char byte = 0;
      closed = ::recv(conn.fd(), &byte, 1, MSG_PEEK) <= 0;
    }
  }
  EXPECT_TRUE(closed) << "the connection outlived its head deadline (" << sent << " lines sent)";
  EXPECT_LT(sent, 60);
}

TEST(DevplaneBodies, PagesAndSignInTakeOnlySmallBodies) {
  TempDir tmp;
  // The upload limit stays large: only calls with the token may send that much.
  DevplaneProcess plane(tmp.file("data"), {"-max-upload", "100M"});
  long before = peakKiB(plane.pid());
  const std::string app = "Host: shop.localhost:" + std::to_string(plane.port) + "\r\n";
  struct Case {
    const char* target;
    std::string host;
  } cases[] = {
      {"/device", "Host: x\r\n"},
      {"/cli/auth", "Host: x\r\n"},
      {"/login", "Host: x\r\n"},
      {"/", "Host: x\r\n"},
      {"/nowhere", "Host: x\r\n"},
      {"/api/v1/auth/device/code", "Host: x\r\n"},
      {"/api/v1/auth/device/token", "Host: x\r\n"},
      {"/", app},
      {"/api/v1/apps", app},
  };
  for (const Case& k : cases) {
    std::string head = std::string("POST ") + k.target + " HTTP/1.1\r\n" + k.host;
    // Declared: refused before a byte is read. Chunked or unsized: cut where it passes the limit.
    EXPECT_EQ(statusOfLine(sendUntilAnswered(plane.port, head + "Content-Length: 50000\r\n\r\n",
                                             50000, false)),
              413)
        << k.target << " " << k.host;
    EXPECT_EQ(statusOfLine(sendUntilAnswered(
                  plane.port, head + "Transfer-Encoding: chunked\r\n\r\n", size_t{16} << 20, true)),
              413)
        << k.target << " chunked " << k.host;
  }
  long after = peakKiB(plane.pid());
  EXPECT_LT(after - before, kWorkingRoomKiB) << "peak grew from " << before << " to " << after;
  // A form of ordinary size is still read and judged.
  auto form = plane.anonymous().Post("/device", httplib::Params{{"user_code", "BBBB-CCCC"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 403) << form->body;
}

TEST(DevplaneRanges, AHandfulOfDisjointRangesStreamedOtherwiseTheWholeFile) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  std::string content;
  for (int i = 0; content.size() < (size_t{1} << 20); ++i) {
    content += std::to_string(i) + "\n";
  }
  content.resize(size_t{1} << 20);
  deploySite(plane, "ranges", "data.txt", content);
  auto web = plane.app("ranges");
  long before = peakKiB(plane.pid());

  // Two thousand ranges of the whole file in one 6 KB request: the whole file, once.
  std::string many = "bytes=0-";
  for (int i = 1; i < 2000; ++i) {
    many += ",0-";
  }
  auto whole = web.Get("/data.txt", {{"Range", many}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), content.size());
  EXPECT_TRUE(whole->body == content);
  long after = peakKiB(plane.pid());
  EXPECT_LT(after - before, kWorkingRoomKiB) << "peak grew from " << before << " to " << after;

  struct Case {
    const char* range;
    int status;
    std::string body;
  } cases[] = {
      {"bytes=0-9", 206, content.substr(0, 10)},
      {"bytes=-5", 206, content.substr(content.size() - 5)},
      {"bytes=0-9,5-14", 200, content},
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10", 200, content},
      {"bytes=2000000-", 416, ""},
  };
  for (const Case& k : cases) {
    auto res = web.Get("/data.txt", {{"Range", k.range}});
    ASSERT_TRUE(res) << k.range;
    EXPECT_EQ(res->status, k.status) << k.range;
    if (k.status != 416) {
      EXPECT_TRUE(res->body == k.body) << k.range << ": " << res->body.size() << " bytes";
    } else {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */1048576");
    }
  }
  // Several disjoint ranges come as parts, each with its place in the file.
  auto parts = web.Get("/data.txt", {{"Range", "bytes=100-104,0-4"}});
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->status, 206);
  std::string type = parts->get_header_value("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(parts->body, "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                             "Content-Range: bytes 100-104/1048576\r\n\r\n" +
                             content.substr(100, 5) + "\r\n--" + boundary +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                             "Content-Range: bytes 0-4/1048576\r\n\r\n" + content.substr(0, 5) +
                             "\r\n--" + boundary + "--\r\n");
  // The API's answers are always whole.
  auto api = plane.client().Get("/api/v1/apps", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(bodyOf(api)["apps"].size(), 1u);
}

TEST(DevplaneRanges, FilesAreStreamedToReadersThatDoNotRead) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  std::string id = deploySite(plane, "big", "big.bin", std::string(size_t{24} << 20, 'b'));
  resetPeak(plane.pid());
  long before = peakKiB(plane.pid());
  // Clients that ask for the file and never read the answer.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(plane.port));
    stalled.back()->send("GET /big.bin HTTP/1.1\r\nHost: big.localhost\r\n\r\n");
  }
  // Every request has reached the file (its access line is written before the answer) and
  // each answer has filled its socket; the API still answers meanwhile.
  auto c = plane.client();
  EXPECT_TRUE(eventually([&] {
    std::string logs = bodyOf(c.Get(("/api/v1/apps/" + id + "/logs").c_str())).value("logs", "");
    size_t n = 0;
    for (size_t at = logs.find("GET /big.bin"); at != std::string::npos;
         at = logs.find("GET /big.bin", at + 1)) {
      ++n;
    }
    return n == stalled.size();
  }));
  long after = peakKiB(plane.pid());
  // Reading the file whole for each would take 8 x 24 MB.
  EXPECT_LT(after - before, 3 * kWorkingRoomKiB) << "peak grew from " << before << " to " << after;
  stalled.clear();
}

TEST(DevplaneWorkers, IdleAndSlowConnectionsHoldNoWorker) {
  TempDir tmp;
  // A long head deadline: the slow heads stay for the whole run.
  DevplaneProcess plane(tmp.file("data"), {"-request-timeout", "60s"});
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(plane.port));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::atomic<bool> done = false;
  std::atomic<int> trickling = 0;
  std::vector<std::thread> slow;
  for (int i = 0; i < 40; ++i) {
    slow.emplace_back([&] {
      RawConnection conn(plane.port);
      std::string head = "GET /api/v1/apps HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      for (size_t n = 0; !done; ++n) {
        char byte = n < head.size() ? head[n] : 'a';
        if (::send(conn.fd(), &byte, 1, MSG_NOSIGNAL) != 1) {
          return;
        }
        if (n == 1) {
          ++trickling;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return trickling.load() == 40; }));
  // Clients of the API meanwhile, each asking again as soon as it has its answer.
  std::atomic<int> served = 0;
  std::atomic<int> failed = 0;
  std::atomic<int64_t> slowestMs = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      auto c = plane.client();
      c.set_connection_timeout(std::chrono::seconds(20));
      c.set_read_timeout(std::chrono::seconds(20));
      while (std::chrono::steady_clock::now() < until) {
        auto started = std::chrono::steady_clock::now();
        auto res = c.Get("/api/v1/apps");
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
        slowestMs = std::max<int64_t>(slowestMs, ms);
        (res && res->status == 200 ? served : failed)++;
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  done = true;
  for (auto& t : slow) {
    t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(served.load(), 16);
  RecordProperty("slowest_answer_ms", std::to_string(slowestMs.load()));
}

TEST(DevplaneLog, RequestLinesShowTheClientsTextInert) {
  TempDir tmp;
  DevplaneProcess plane(tmp.file("data"));
  for (const char* target :
       {"/%1b]0;PWNED%07%1b[2J", "/x%0d%0aVORLIK_API_TOKEN=vdp_fake", "/%c2%9b31m%ff"}) {
    RawConnection conn(plane.port);
    conn.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(plane.port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOfLine(conn.readToEnd()), 404) << target;
  }
  ASSERT_TRUE(eventually([&] {
    std::string log = plane.log();
    size_t lines = 0;
    for (size_t at = log.find(" 404\n"); at != std::string::npos; at = log.find(" 404\n", at + 1)) {
      ++lines;
    }
    return lines == 3;
  }));
  std::string log = plane.log();
  for (char c : log) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "raw control " << int(c);
  }
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nVORLIK_API_TOKEN="), std::string::npos) << log;
  EXPECT_NE(log.find("GET /\\x1b]0;PWNED\\x07\\x1b[2J 404"), std::string::npos) << log;
}

}  // namespace
}  // namespace vorlik::test
