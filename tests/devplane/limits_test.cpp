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
  auto started = std::chrono::steady_clock::now();
  auto res = c.Get("/api/v1/apps");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(cut.load(), kClients) << "connections left open past the request deadline";
}

}  // namespace
}  // namespace vorlik::test
