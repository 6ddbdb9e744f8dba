// Pure parts of the devplane: listen addresses, sizes, archive names, Dockerfile reading, byte
// ranges, request heads, socket owners and app origins.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "devplane/build_plan.h"
#include "devplane/byte_ranges.h"
#include "devplane/guarded_server.h"
#include "devplane/ingress.h"
#include "devplane/options.h"
#include "devplane/socket_owner.h"
#include "devplane/tarball.h"
#include "support/tar_writer.h"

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
    // err is set only on failure, so !err is true exactly when the address was accepted.
    EXPECT_EQ(!err, c.accepted) << c.addr;
    if (c.accepted && !err) {
      EXPECT_EQ(o.host, c.host) << c.addr;
      EXPECT_EQ(o.port, c.port) << c.addr;
    }
  }
  // The refusal of the any address must say "loopback" in its text.
  Options o;
  Status err = parseListenAddress("0.0.0.0:8080", o);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text().find("loopback"), std::string::npos) << err->text();
}

TEST(ListenAddress, BaseURLBracketsIPv6) {
  EXPECT_EQ(baseURL("127.0.0.1", 8080), "http://127.0.0.1:8080");
  // baseURL adds brackets around an IPv6 host so the port's colon stays apart from the address.
  EXPECT_EQ(baseURL("::1", 9000), "http://[::1]:9000");
}

TEST(Sizes, ByteSizesAndDurations) {
  // The suffixes K, M and G are powers of 1024 in either case, and a plain number is bytes.
  EXPECT_EQ(parseByteSize("104857600"), 104857600u);
  EXPECT_EQ(parseByteSize("4K"), 4096u);
  EXPECT_EQ(parseByteSize("100M"), 100u * 1024 * 1024);
  EXPECT_EQ(parseByteSize("2g"), 2ull * 1024 * 1024 * 1024);
  // 1024G is 1024 × 1024³ = 1099511627776 bytes, the largest size taken. That is why "1025G" and
  // 1099511627777, one byte more, are refused below.
  EXPECT_EQ(parseByteSize("1024G"), kMaxByteSize);
  // Sizes near the integer's end would wrap once the form's framing is added to them.
  for (const char* bad : {"", "0", "-1", "1.5M", "M", "12X", "99999999999999999999",
                          "18446744073709551615", "1025G", "1099511627777"}) {
    EXPECT_FALSE(parseByteSize(bad)) << bad;
  }
  // Durations need "ms" or "s", except a bare "0". Minutes, fractions, signs, a unit alone and a
  // number alone are refused.
  EXPECT_EQ(parseMillis("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(parseMillis("2s"), std::chrono::milliseconds(2000));
  EXPECT_EQ(parseMillis("0"), std::chrono::milliseconds(0));
  for (const char* bad : {"", "2", "ms", "-1s", "1.5s", "2m"}) {
    EXPECT_FALSE(parseMillis(bad)) << bad;
  }
}

// The normal form drops "." parts, repeated slashes and a trailing slash, and "." or "./" alone
// name the top, given as "". Any ".." part and any absolute path is refused.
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

// A chain of `count` links, c1 -> c2 -> ... -> c<count> -> "end".
std::map<std::string, std::string> chainOf(int count) {
  std::map<std::string, std::string> links;
  for (int i = 1; i <= count; ++i) {
    links["c" + std::to_string(i)] = i == count ? "end" : "c" + std::to_string(i + 1);
  }
  return links;
}

// resolvesInside judges a link at path with the given target, following the other links in the
// map. For "x/y/link" the target is read from x/y: ".." gives x and "../.." the top, so "../../c"
// is Inside and "../../../c" is Outside.
TEST(ArchiveNames, LinksAreFollowedThroughTheTreesOtherLinks) {
  const std::map<std::string, std::string> links = {
      {"d/e/l", "../.."}, {"d/e/up", ".."}, {"a", "d/e/l"}, {"loop", "loop"},
      {"abs", "/etc"},    {"s", "d/e"},     {"p", "q/x"},   {"q", "p/x"}};
  using enum LinkReach;
  struct Case {
    const char* path;
    const char* target;
    LinkReach reach;
  };
  const Case cases[] = {
      {"current", "releases/v2", Inside},
      {"x/y/link", "../c", Inside},
      {"x/y/link", "../../c", Inside},
      {"x/y/link", "../../../c", Outside},
      {"link", "..", Outside},
      {"link", "/etc/passwd", Outside},
      {"link", "", Outside},
      {"x/link", "./y/../../z", Inside},
      {"x/link", "y/../../../z", Outside},
      {"t", "d/e/l/../../../token", Outside},  // lexically "token", physically above the top
      {"t", "d/e/l/..", Outside},
      {"t", "a/../token", Outside},      // through two links
      {"d/e/l", "../..", Inside},        // the link itself reaches the top and no further
      {"t", "d/e/up/../token", Inside},  // d/e/up is d, its parent the top
      {"t", "d/e/l/token", Inside},
      {"d/t", "../a/x", Inside},
      {"t", "s/../..", Inside},  // lexically "..", physically the top: s is d/e
      {"t", "s/../../..", Outside},
      {"t", "abs/passwd", Outside},  // through an absolute link
      {"t", "loop/x", Loop},         // a chain the system gives up on
      {"t", "p", Loop},
      {"x/t", "../d/e/l/../y", Outside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvesInside(c.path, c.target, links), c.reach) << c.path << " -> " << c.target;
  }
  // The system follows 40 links in one lookup, the first link itself among them.
  EXPECT_EQ(resolvesInside("c1", "c2", chainOf(40)), Inside);
  EXPECT_EQ(resolvesInside("c1", "c2", chainOf(41)), Loop);
}

TEST(Dockerfile, InstructionsJoinContinuationsAndSkipComments) {
  // Comment lines are dropped even inside a continuation, a backslash at a line's end joins the
  // next line, a CR before the newline is ignored, blank lines vanish, and keywords come out in
  // capitals. So these nine lines give four steps.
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
  // The comment line inside the RUN is gone, leaving both halves of the if in one argument string.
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
  // Only the first EXPOSE line counts, with the keyword in any case and after leading spaces, and
  // a protocol suffix and any further ports are dropped. Per these cases "123456" reads as 12345,
  // while "8", a variable and a look-alike keyword give 0.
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
  // Builds plain-file entries for the listed paths, setting only path and type.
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
  // An index.html at the top wins over any folder; otherwise public beats dist, and dist beats
  // build. Only index.html counts, and only in these places, so src and index.htm give nullopt.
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
  // libarchive writes through the callback, which appends each block to out. No open or close
  // callbacks are given.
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
  // The header declares `declared` bytes, while the only sparse chunk covers bytes 0 to 3, so just
  // four data bytes are stored.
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
  // 1 << 40 bytes are declared while the archive holds four bytes of data. inspectTar must refuse
  // this and name the sparse entry.
  std::string tar = sparseArchive(int64_t{1} << 40);
  auto listing = inspectTar(tar);
  ASSERT_FALSE(listing) << "a terabyte from a few kilobytes was accepted";
  EXPECT_NE(listing.error().text().find("sparse"), std::string::npos) << listing.error().text();
}

// One entry to write: a file (with "x" as data), a folder, a symbolic link or a hard link.
struct Put {
  std::string name;
  char kind;  // 'f', 'd', 's' or 'h'
  // Target for 's' and 'h'; it is left empty for files and folders in these tests.
  std::string link;
};

std::string archiveOf(const std::vector<Put>& puts) {
  std::vector<TarItem> items;
  for (const Put& p : puts) {
    // 's' is written with tar type 'l', while the other kinds pass through unchanged. Files get
    // "x" as content, folders mode 0755, and everything else 0644.
    items.push_back({.path = p.name,
                     .content = p.kind == 'f' ? "x" : "",
                     .type = p.kind == 's' ? 'l' : p.kind,
                     .link = p.link,
                     .mode = p.kind == 'd' ? 0755 : 0644});
  }
  return writeTar(items);
}

// The archive of `puts` is refused with a short error holding `refusal`, or, when that is
// nullptr, accepted and unpacked.
void expectJudged(const char* what, const std::vector<Put>& puts, const char* refusal) {
  std::string tar = archiveOf(puts);
  auto listing = inspectTar(tar);
  // A refusal must contain the expected words and stay under 1000 characters, so even the
  // 100000-character name is not echoed in full.
  if (refusal != nullptr) {
    ASSERT_FALSE(listing) << what << " was accepted";
    EXPECT_NE(listing.error().text().find(refusal), std::string::npos)
        << what << ": " << listing.error().text();
    EXPECT_LT(listing.error().text().size(), 1000u) << what;
    return;
  }
  ASSERT_TRUE(listing) << what << ": " << listing.error().text();
  // mkdtemp replaces the XXXXXX with a fresh name, so each accepted archive is unpacked into an
  // empty folder of its own.
  char dir[] = "/tmp/vorlik-unpack-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  Status unpacked = extractTar(tar, dir);
  // The folder is removed before the result is checked, so it goes away whether unpacking worked
  // or not.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(unpacked) << what << ": " << unpacked->text();
}

// The whole archive's links decide, the way the system resolves them.
TEST(ArchiveNames, LinkChainsAreJudgedAsTheSystemFollowsThem) {
  std::vector<Put> chain40;
  std::vector<Put> chain41;
  // chain41 gets c1 to c41, with c41 pointing at "end". chain40 gets c1 to c39 from the loop and
  // c40 -> "end" afterwards, so both chains end at "end".
  for (int i = 1; i <= 41; ++i) {
    std::string next = i == 41 ? "end" : "c" + std::to_string(i + 1);
    chain41.push_back({"c" + std::to_string(i), 's', next});
    if (i < 40) {
      chain40.push_back({"c" + std::to_string(i), 's', next});
    }
  }
  chain40.push_back({"c40", 's', "end"});
  struct Case {
    const char* what;
    std::vector<Put> puts;
    const char* refusal;
  };
  // "s/../.." starts from the top: s is d/e, its parent is d, and d's parent is the top, so t
  // stays inside. One more ".." leaves it.
  const Case cases[] = {
      {"up through a link",
       {{"d/e/f", 'f', ""}, {"s", 's', "d/e"}, {"t", 's', "s/../.."}},
       nullptr},
      {"out through a link",
       {{"d/e/f", 'f', ""}, {"s", 's', "d/e"}, {"t", 's', "s/../../.."}},
       "outside"},
      {"40 links", chain40, nullptr},
      {"41 links", chain41, "more than 40"},
      {"a cycle", {{"p", 's', "q"}, {"q", 's', "p"}}, "cycle"},
      {"a link to itself", {{"p", 's', "p"}}, "cycle"},
      {"no target", {{"p", 's', ""}}, "no target"},
  };
  for (const Case& c : cases) {
    expectJudged(c.what, c.puts, c.refusal);
    auto listing = inspectTar(archiveOf(c.puts));
    // Beyond the expected words, a refused archive may mention "outside" only in the case that
    // expects that refusal, so cycles and long chains are not reported as escapes.
    if (!listing) {
      EXPECT_EQ(listing.error().text().find("outside") == std::string::npos,
                std::string_view(c.refusal) != "outside")
          << c.what << ": " << listing.error().text();
    }
  }
}

// Every archive the check accepts unpacks; the ones that could not are refused up front.
TEST(ArchiveNames, EntriesThatCannotBeUnpackedAreRefused) {
  // A name of 100000 characters, far longer than the system allows for a path.
  const std::string longName(100000, 'n');
  struct Case {
    const char* what;
    std::vector<Put> puts;
    const char* refusal;  // part of the refusal, or nullptr when accepted
  };
  // The refused entries are ones that unpacking in order could not place: changing a folder into
  // something else, going through a link or below a file, hard links to folders, to themselves or
  // to entries not yet written, and names or targets over the system's limits. Replacing a file or
  // link by a file, an implied folder by a folder, and a 255-character element are accepted.
  const Case cases[] = {
      {"folder over a link", {{"d", 'd', ""}, {"l", 's', "d"}, {"l", 'd', ""}}, "symbolic link"},
      {"folder over a file", {{"f", 'f', ""}, {"f", 'd', ""}}, "would replace the file"},
      {"file over a folder", {{"d/x", 'f', ""}, {"d", 'f', ""}}, "would replace the folder"},
      {"link over a folder", {{"d", 'd', ""}, {"d", 's', "x"}}, "would replace the folder"},
      {"entry below a file", {{"f", 'f', ""}, {"f/x", 'f', ""}}, "below the file"},
      {"hard link to a folder", {{"d", 'd', ""}, {"h", 'h', "d"}}, "points to the folder"},
      {"hard link to an implied folder", {{"d/x", 'f', ""}, {"h", 'h', "d"}}, "to the folder"},
      {"hard link to itself", {{"h", 'h', "h"}}, "points to itself"},
      {"hard link to a later file", {{"h", 'h', "f"}, {"f", 'f', ""}}, "no earlier entry"},
      {"long name", {{longName, 'f', ""}}, "longer than the system allows"},
      {"long element", {{"d/" + std::string(256, 'e'), 'f', ""}}, "longer than the system"},
      {"long link target", {{"l", 's', std::string(5000, 'a')}}, "longer than the system"},
      {"file over a file", {{"f", 'f', ""}, {"f", 'f', ""}}, nullptr},
      {"file over a link", {{"l", 's', "x"}, {"l", 'f', ""}}, nullptr},
      {"folder over a folder", {{"d/x", 'f', ""}, {"d", 'd', ""}}, nullptr},
      {"hard link to a file", {{"d/f", 'f', ""}, {"h", 'h', "d/f"}}, nullptr},
      {"hard link to a link", {{"s", 's', "f"}, {"h", 'h', "s"}}, nullptr},
      {"longest element", {{std::string(255, 'e'), 'f', ""}}, nullptr},
  };
  for (const Case& c : cases) {
    expectJudged(c.what, c.puts, c.refusal);
  }
}

}  // namespace
}  // namespace vorlik::test

namespace vorlik::devplane {
namespace {

// planRanges is given a 100-byte file, so byte 99 is the last. Open ends run to 99, and suffixes
// count from the end and are clipped: "-10" is 90 to 99 and "-1000" is 0 to 99. Ranges keep the
// order they were asked in, and up to five disjoint ranges are served; a sixth range, an overlap
// or a shared byte falls back to the whole file.
TEST(ByteRanges, AHandfulOfDisjointRangesOrTheWholeFile) {
  using Kind = RangePlan::Kind;
  struct Case {
    const char* header;
    Kind kind;
    std::vector<std::pair<uint64_t, uint64_t>> parts;
  } cases[] = {
      {"", Kind::Whole, {}},
      {"bytes=0-9", Kind::Parts, {{0, 9}}},
      {"bytes=90-", Kind::Parts, {{90, 99}}},
      {"bytes=-10", Kind::Parts, {{90, 99}}},
      {"bytes=-1000", Kind::Parts, {{0, 99}}},
      {"bytes=50-5000", Kind::Parts, {{50, 99}}},
      {"bytes=20-29, 0-9", Kind::Parts, {{20, 29}, {0, 9}}},
      {"bytes=0-0,2-2,4-4,6-6,8-8", Kind::Parts, {{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}}},
      // More than a handful, or ranges that overlap or touch the same bytes: the whole file.
      {"bytes=0-0,2-2,4-4,6-6,8-8,10-10", Kind::Whole, {}},
      {"bytes=0-9,5-14", Kind::Whole, {}},
      {"bytes=0-9,9-9", Kind::Whole, {}},
      {"bytes=-10,95-", Kind::Whole, {}},
      // Not understood: the whole file.
      {"bytes=9-0", Kind::Whole, {}},
      {"bytes=a-b", Kind::Whole, {}},
      {"items=0-9", Kind::Whole, {}},
      {"bytes=0-9,", Kind::Whole, {}},
      {"bytes=99999999999999999999-", Kind::Whole, {}},
      // Nothing inside the file: 416; what starts inside is kept.
      {"bytes=100-", Kind::Unsatisfiable, {}},
      {"bytes=-0", Kind::Unsatisfiable, {}},
      {"bytes=100-200,0-1", Kind::Parts, {{0, 1}}},
  };
  // Both the kind and the exact list of ranges are compared; only Kind::Parts comes with a
  // non-empty list.
  for (const Case& c : cases) {
    RangePlan plan = planRanges(c.header, 100);
    EXPECT_EQ(plan.kind, c.kind) << c.header;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const ByteRange& r : plan.parts) {
      got.emplace_back(r.first, r.last);
    }
    EXPECT_EQ(got, c.parts) << c.header;
  }
  // A file of zero bytes has no last byte, so even "bytes=0-" cannot be satisfied.
  EXPECT_EQ(planRanges("bytes=0-", 0).kind, Kind::Unsatisfiable) << "an empty file has no byte";
}

TEST(RequestHeads, CompleteWithinTheSizeAndLineLimits) {
  // Each line is the 8 bytes "X-A: b\r\n".
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += "X-A: b\r\n";
    }
    return s;
  };
  struct Case {
    std::string received;
    HeadState state;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadState::Partial},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", HeadState::Complete},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody bytes of any size", HeadState::Complete},
      {"GET / HTTP/1.1\r\n" + lines(10) + "\r\n", HeadState::Complete},
      {"GET / HTTP/1.1\r\n" + lines(11) + "\r\n", HeadState::TooLarge},
      {"GET / HTTP/1.1\r\n" + lines(11), HeadState::TooLarge},
      {"GET /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", HeadState::TooLarge},
      {"GET /" + std::string(300, 'a'), HeadState::TooLarge},
  };
  for (const Case& c : cases) {
    // The limits are 256 bytes and 10 header lines. The request line plus 10 headers and the blank
    // line, 98 bytes, is complete; an 11th header is too large even before the blank line arrives,
    // though still under 256 bytes. A request line of over 300 bytes is too large at once, and
    // bytes after the blank line do not count.
    EXPECT_EQ(judgeHead(c.received, 256, 10), c.state) << c.received.substr(0, 60);
  }
}

// A socket table as the kernel prints it: a header line, then one socket a line.
std::string table(const std::vector<std::string>& rows) {
  // Rows follow the kernel's columns: slot, local and remote address in hex with port, state,
  // queues, timers, uid, timeout and inode.
  std::string out =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  for (const std::string& r : rows) {
    out += r + "\n";
  }
  return out;
}

TEST(SocketOwner, OnlyListenersOfTheUserOnLoopbackCount) {
  // Port 0x1F90 = 8080; 127.0.0.1 is 0100007F as a little-endian host prints it.
  const std::string v4Ours =
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1 1";
  const std::string v4Theirs =
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 2 1";
  const std::string anyTheirs =
      "   2: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 3 1";
  const std::string connected =
      "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001 0 4 1";
  const std::string otherAddr =
      "   4: 0A00000A:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001 0 5 1";
  const std::string v6LoopTheirs =
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1001 0 6 1";
  const std::string v6AnyOurs =
      "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000 0 7 1";
  // The local address and port, the state (0A a listener, 01 an established connection) and the
  // uid column decide. The user's listener counts only when no other user listens on the same port
  // at a loopback or any address, over IPv4 or IPv6.
  struct Case {
    const char* name;
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    bool ours;
  } cases[] = {
      {"ours on 127.0.0.1", {v4Ours}, {}, true},
      {"ours on ::", {}, {v6AnyOurs}, true},
      {"nobody listens", {}, {}, false},
      {"another user's", {v4Theirs}, {}, false},
      {"another user's beside ours", {v4Ours, anyTheirs}, {}, false},
      {"another user's on ::1", {v4Ours}, {v6LoopTheirs}, false},
      // Connections and listeners off loopback never answer a loopback callback.
      {"a connection is no listener", {v4Ours, connected}, {}, true},
      {"another address", {v4Ours, otherAddr}, {}, true},
  };
  for (const Case& c : cases) {
    // The two tables are the IPv4 and the IPv6 one, checked for port 8080 and uid 1000.
    EXPECT_EQ(loopbackListenerOwnedBy(8080, 1000, {table(c.v4), table(c.v6)}), c.ours) << c.name;
  }
  // No listener is on port 8081 in the table, so nothing there is the user's.
  EXPECT_FALSE(loopbackListenerOwnedBy(8081, 1000, {table({v4Ours}), table({})}));
}

TEST(SocketOwner, CallbackPorts) {
  // A missing port means 80 for http, while port 0, a port above 65535 or a non-http scheme give
  // 0.
  EXPECT_EQ(callbackPort("http://127.0.0.1:5000/callback"), 5000);
  EXPECT_EQ(callbackPort("http://[::1]:5001/callback?x=1"), 5001);
  EXPECT_EQ(callbackPort("http://localhost/callback"), 80);
  EXPECT_EQ(callbackPort("http://[::1]/callback"), 80);
  EXPECT_EQ(callbackPort("http://127.0.0.1:0/callback"), 0);
  EXPECT_EQ(callbackPort("http://127.0.0.1:70000/callback"), 0);
  EXPECT_EQ(callbackPort("https://127.0.0.1:5000/"), 0);
}

TEST(AppOrigins, HostsUnderLocalhostNameApps) {
  // Only a single label directly under localhost names an app; it is lower-cased and the port is
  // dropped. Bare localhost, an IP, an empty or nested label, and localhost not at the end give
  // nullopt.
  EXPECT_EQ(appHostSlug("shop.localhost:8080"), "shop");
  EXPECT_EQ(appHostSlug("My-Shop.LOCALHOST"), "my-shop");
  EXPECT_EQ(appHostSlug("localhost:8080"), std::nullopt);
  EXPECT_EQ(appHostSlug("127.0.0.1:8080"), std::nullopt);
  EXPECT_EQ(appHostSlug(".localhost:8080"), std::nullopt);
  EXPECT_EQ(appHostSlug("a.b.localhost:8080"), std::nullopt);
  EXPECT_EQ(appHostSlug("shop.localhost.evil.example"), std::nullopt);
  EXPECT_EQ(appHostSlug(""), std::nullopt);
}

}  // namespace
}  // namespace vorlik::devplane
