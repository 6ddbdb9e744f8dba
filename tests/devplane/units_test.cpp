// Pure parts of the devplane: listen addresses, sizes, archive names and Dockerfile reading.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "devplane/build_plan.h"
#include "devplane/options.h"
#include "devplane/tarball.h"

namespace vorlik::test {
namespace {

using namespace devplane;

TEST(ListenAddress, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    std::string addr;
    bool accepted;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"127.1.2.3:9000", true, "127.1.2.3", 9000},
      {"localhost:7000", true, "127.0.0.1", 7000},
      {"[::1]:8080", true, "::1", 8080},
      {"0.0.0.0:8080", false, "", 0},
      {"192.168.1.10:8080", false, "", 0},
      {"[::]:8080", false, "", 0},
      {"example.com:8080", false, "", 0},
      {":8080", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
  };
  for (const Case& c : cases) {
    Options o;
    Status err = parseListenAddress(c.addr, o);
    EXPECT_EQ(!err, c.accepted) << c.addr;
    if (c.accepted && !err) {
      EXPECT_EQ(o.host, c.host) << c.addr;
      EXPECT_EQ(o.port, c.port) << c.addr;
    }
  }
  Options o;
  Status err = parseListenAddress("0.0.0.0:8080", o);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("loopback"), std::string::npos) << err->text();
}

TEST(ListenAddress, BaseURLBracketsIPv6) {
  EXPECT_EQ(baseURL("127.0.0.1", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(baseURL("::1", 9000), "http://[::1]:9000");
}

TEST(Sizes, ByteSizesAndDurations) {
  EXPECT_EQ(parseByteSize("104857600"), 104857600u);
  EXPECT_EQ(parseByteSize("4K"), 4096u);
  EXPECT_EQ(parseByteSize("100M"), 100u * 1024 * 1024);
  EXPECT_EQ(parseByteSize("2g"), 2ull * 1024 * 1024 * 1024);
  for (const char* bad : {"", "0", "-1", "1.5M", "M", "12X", "99999999999999999999"}) {
    EXPECT_FALSE(parseByteSize(bad)) << bad;
  }
  EXPECT_EQ(parseMillis("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(parseMillis("2s"), std::chrono::milliseconds(2000));
  EXPECT_EQ(parseMillis("0"), std::chrono::milliseconds(0));
  for (const char* bad : {"", "2", "ms", "-1s", "1.5s", "2m"}) {
    EXPECT_FALSE(parseMillis(bad)) << bad;
  }
}

TEST(ArchiveNames, NamesThatClimbOutAreRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"index.html", "index.html"},
      {"./index.html", "index.html"},
      {"a//b/./c/", "a/b/c"},
      {"./", ""},
      {".", ""},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/../b", std::nullopt},  // no ".." at all, even where it would stay inside
      {"/etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normaliseEntryName(c.name), c.normal) << c.name;
  }
}

TEST(ArchiveNames, LinkTargetsMustStayInside) {
  struct Case {
    std::string path;
    std::string target;
    bool inside;
  };
  const Case cases[] = {
      {"current", "releases/v2", true},
      {"a/b/link", "../c", true},
      {"a/b/link", "../../c", true},
      {"a/b/link", "../../../c", false},
      {"link", "..", false},
      {"link", "/etc/passwd", false},
      {"link", "", false},
      {"a/link", "./x/../../y", true},
      {"a/link", "x/../../../y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkStaysInside(c.path, c.target), c.inside) << c.path << " -> " << c.target;
  }
}

TEST(ArchiveNames, LinksAreFollowedThroughTheTreesOtherLinks) {
  const std::map<std::string, std::string> links = {
      {"d/e/l", "../.."}, {"d/e/up", ".."}, {"a", "d/e/l"}, {"loop", "loop"}, {"abs", "/etc"}};
  struct Case {
    const char* path;
    const char* target;
    bool inside;
  };
  const Case cases[] = {
      {"t", "d/e/l/../../../token", false},  // lexically "token", physically above the top
      {"t", "d/e/l/..", false},
      {"t", "a/../token", false},      // through two links
      {"d/e/l", "../..", true},        // the link itself reaches the top and no further
      {"t", "d/e/up/../token", true},  // d/e/up is d, its parent the top
      {"t", "d/e/l/token", true},
      {"d/t", "../a/x", true},
      {"t", "abs/passwd", false},  // through an absolute link
      {"t", "loop/x", false},      // a chain the system gives up on
      {"x/t", "../d/e/l/../y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvesInside(c.path, c.target, links), c.inside) << c.path << " -> " << c.target;
  }
}

TEST(Dockerfile, InstructionsJoinContinuationsAndSkipComments) {
  auto steps = parseDockerfile(
      "# syntax comment\n"
      "FROM node:20-slim AS deps\n"
      "\n"
      "RUN --mount=type=cache,target=/root/.npm \\\n"
      "    if [ -f package-lock.json ]; then npm ci; \\\n"
      "# a comment inside the continuation\n"
      "    else npm install; fi\r\n"
      "copy . .\n"
      "EXPOSE 3000\n");
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].keyword, "FROM");
  EXPECT_EQ(steps[0].args, "node:20-slim AS deps");
  EXPECT_EQ(steps[1].keyword, "RUN");
  EXPECT_NE(steps[1].args.find("then npm ci;"), std::string::npos) << steps[1].args;
  EXPECT_NE(steps[1].args.find("else npm install; fi"), std::string::npos) << steps[1].args;
  EXPECT_EQ(steps[2].keyword, "COPY");
  EXPECT_EQ(steps[3].args, "3000");
}

TEST(Dockerfile, ExposedPortReadsTheFirstExposeLine) {
  struct Case {
    std::string text;
    int port;
  };
  const Case cases[] = {
      {"FROM x\nEXPOSE 80\n", 80},
      {"FROM x\n  expose 3000/tcp\nEXPOSE 9000\n", 3000},
      {"EXPOSE 8080 9090\n", 8080},
      {"EXPOSE 123456\n", 12345},
      {"EXPOSE 8\n", 0},
      {"EXPOSE $PORT\n", 0},
      {"FROM x\n", 0},
      {"EXPOSED 80\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exposedPort(c.text), c.port) << c.text;
  }
}

TEST(Dockerfile, SiteFolderPrefersTheTopThenPublicDistBuild) {
  auto entries = [](std::vector<std::string> files) {
    std::vector<TarEntry> out;
    for (auto& f : files) {
      TarEntry e;
      e.path = f;
      e.type = EntryType::File;
      out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(siteFolder(entries({"dist/index.html", "index.html"})), "");
  EXPECT_EQ(siteFolder(entries({"build/index.html", "public/index.html"})), "public");
  EXPECT_EQ(siteFolder(entries({"build/index.html", "dist/index.html"})), "dist");
  EXPECT_EQ(siteFolder(entries({"build/index.html"})), "build");
  EXPECT_EQ(siteFolder(entries({"src/index.html", "index.htm"})), std::nullopt);
}

}  // namespace
}  // namespace vorlik::test

namespace vorlik::test {
namespace {

using namespace devplane;

// A pax archive whose one entry is a sparse file of `declared` bytes holding 4 real ones.
std::string sparseArchive(int64_t declared) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "big.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, declared);
  archive_entry_sparse_add_entry(e, 0, 4);
  archive_write_header(a, e);
  archive_write_data(a, "data", 4);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(ArchiveNames, SparseEntriesAreRefused) {
  std::string tar = sparseArchive(int64_t{1} << 40);
  auto listing = inspectTar(tar);
  ASSERT_FALSE(listing) << "a terabyte from a few kilobytes was accepted";
  EXPECT_NE(listing.error().text().find("sparse"), std::string::npos) << listing.error().text();
}

}  // namespace
}  // namespace vorlik::test
