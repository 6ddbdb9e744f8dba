/*
 * createTarball packs a project folder into an in-memory tar, leaving out what .dockerignore and
 * built-in rules exclude, and contextSize counts over the same walk. Results are read back with
 * libarchive, loaded at run time through libarchive(), and with GNU tar when one is on PATH. The
 * fixture's tree holds executables, setuid and sticky modes, empty and long-named folders, a
 * symlink, a FIFO and a socket. uploadError is checked apart from the walk: it turns a refused
 * upload's HTTP status and body into the message and exit status the user sees.
 */
#include "deploy/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exit_codes.h"
#include "deploy/ignore.h"
#include "deploy/libarchive_loader.h"
#include "deploy/upload_error.h"
#include "support/fd_limit.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/unprivileged.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;

// One entry as a reader sees it.
struct ReadEntry {
  // Path as stored in the archive; folders have no trailing slash.
  std::string name;
  char type = '?';  // f, d, l
  unsigned perm = 0;
  std::string link;
  std::string content;
  // Header size, which is 0 for folders and links.
  int64_t size = 0;
  std::string uname;
  // Whole seconds, compared with the file's st_mtim seconds.
  int64_t mtime = 0;
};

// Opens the bytes as an in-memory tar, then copies each header's name, type, mode, link target,
// size, owner name and data; any other file type gets '?'. Reading must end at ARCHIVE_EOF, so a
// damaged or truncated archive fails the test.
std::vector<ReadEntry> readWithLibarchive(std::string_view bytes) {
  auto api = libarchive();
  EXPECT_TRUE(api) << api.error().text();
  const LibarchiveApi& la = **api;
  std::vector<ReadEntry> out;
  struct archive* a = la.read_new();
  la.read_support_format_tar(a);
  EXPECT_EQ(la.read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  int rc;
  while ((rc = la.read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadEntry r;
    r.name = la.entry_pathname(e);
    unsigned type = la.entry_filetype(e);
    r.type = type == AE_IFREG ? 'f' : type == AE_IFDIR ? 'd' : type == AE_IFLNK ? 'l' : '?';
    r.perm = la.entry_perm(e);
    // Null link or owner pointers become empty strings, since a std::string cannot be built from
    // null.
    r.link = la.entry_symlink(e) != nullptr ? la.entry_symlink(e) : "";
    r.size = la.entry_size(e);
    r.uname = la.entry_uname(e) != nullptr ? la.entry_uname(e) : "";
    r.mtime = la.entry_mtime(e);
    char buf[8192];
    la_ssize_t n;
    while ((n = la.read_data(a, buf, sizeof buf)) > 0) {
      r.content.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(r));
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << la.error_string(a);
  la.read_free(a);
  return out;
}

// Output and exit status of a shell command.
std::pair<std::string, int> runCommand(const std::string& command) {
  // popen runs the command through the shell; callers add 2>&1 so that stderr lands in the output
  // too.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int status = ::pclose(p);
  // Gives -1 when the shell did not exit normally, such as on a signal.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Why the tests that read archives with GNU tar cannot run here; nullopt when they can.
std::optional<std::string> missingGnuTar() {
  // The first check reports tar missing; the second rejects other tar programs by their --version
  // banner.
  if (auto why = missingTool("tar", "tar")) {
    return why;
  }
  auto [version, status] = runCommand("tar --version 2>&1");
  if (status != 0 || !version.starts_with("tar (GNU tar)")) {
    return "the tar on PATH is not GNU tar; install the tar package to run this test";
  }
  return std::nullopt;
}

// Name of the effective user, empty when the password database has no entry for it; every header
// is expected to carry it as owner name.
std::string ownerName() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A project with every kind of entry the archive has to treat.
class ArchiveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("Dockerfile", "FROM scratch\n");
    dir.write(".dockerignore", "Dockerfile\n**/Dockerfile\ndist\nreleases\n.dockerignore\n");
    dir.write("sub/Dockerfile", "FROM ignored\n");
    dir.write("sub/app.js", "console.log(1)\n");
    dir.write("dist/bundle.js", "ignored");
    // node_modules and .git at the top are absent from packedNames, though no rule in
    // .dockerignore names them.
    dir.write("node_modules/m/index.js", "ignored");
    dir.write(".git/HEAD", "ref: refs/heads/main\n");
    dir.write("bin/run.sh", "#!/bin/sh\necho hi\n", 0755);
    // A setuid file and a sticky folder check that the mode's top bits reach the header.
    dir.write("setuid", "s");
    ::chmod(dir.file("setuid").c_str(), 04755);
    std::filesystem::create_directory(dir.file("shared"));
    ::chmod(dir.file("shared").c_str(), 01777);
    std::filesystem::create_directory(dir.file("empty"));
    ::chmod(dir.file("empty").c_str(), 0700);
    // releases is ignored, yet the current link pointing into it is kept as a link.
    dir.write("releases/v2/x", "ignored");
    ::symlink("releases/v2", dir.file("current").c_str());
    ::mkfifo(dir.file("pipe").c_str(), 0644);
    // The FIFO and the socket are on disk but not in packedNames, so the walk leaves such entries
    // out. The socket file remains after close because bind created it.
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sock = dir.file("sock");
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    // 1500 bytes span three 512-byte blocks, the last one only partly filled.
    for (int i = 0; i < 1500; ++i) {
      big.push_back(static_cast<char>('a' + i % 26));
    }
    dir.write("big.bin", big);
    // Exactly one block, needing no padding; zero.txt has no data block at all.
    dir.write("exact.bin", std::string(512, 'e'));
    dir.write("zero.txt", "");
    // 125 characters, longer than the 100-byte name field of a plain tar header.
    longDir = "long/" + std::string(120, 'n');
    dir.write(longDir + "/file.txt", "deep");
    // A folder whose extended header record shrinks from 513 to 512 bytes when its
    // trailing "/" goes.
    edgeA = "edge/" + std::string(248, 'a');
    // edgeB is 502 characters long, or 503 with a trailing slash.
    edgeB = edgeA + "/" + std::string(248, 'b');
    dir.write(edgeB + "/f", "after the edge");
  }

  // Every entry the archive of this tree holds, in its order.
  std::vector<std::string> packedNames() const {
    // Sorted by bytes within each folder, capitals first, and each folder comes before what it
    // holds.
    return {".dockerignore", "Dockerfile", "big.bin", "bin",        "bin/run.sh",
            "current",       "edge",       edgeA,     edgeB,        edgeB + "/f",
            "empty",         "exact.bin",  "long",    longDir,      longDir + "/file.txt",
            "setuid",        "shared",     "sub",     "sub/app.js", "zero.txt"};
  }

  TempDir dir;
  std::string big, longDir, edgeA, edgeB;
};

TEST_F(ArchiveFixture, LibarchiveReadsBackEveryEntry) {
  // The archive is whole 512-byte blocks and ends with two zero blocks.
  auto tar = createTarball(dir.path());
  ASSERT_TRUE(tar) << tar.error().text();
  ASSERT_EQ(tar->size() % 512, 0u);
  ASSERT_GE(tar->size(), 1024u);
  EXPECT_EQ(tar->bytes().substr(tar->size() - 1024), std::string(1024, '\0'));

  auto entries = readWithLibarchive(tar->bytes());
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
  }
  // Names and order must match exactly, so a left-out or extra entry fails here.
  EXPECT_EQ(names, packedNames());

  const std::string owner = ownerName();
  for (const auto& e : entries) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.file(e.name).c_str(), &st), 0) << e.name;
    // Modes compare in the low 12 bits, so setuid and sticky count; mtime compares in whole
    // seconds.
    EXPECT_EQ(e.perm, st.st_mode & 07777) << e.name;
    EXPECT_EQ(e.mtime, st.st_mtim.tv_sec) << e.name;
    EXPECT_EQ(e.uname, owner) << e.name;
    if (e.type == 'f') {
      EXPECT_EQ(e.content, dir.read(e.name)) << e.name;
      EXPECT_EQ(e.size, st.st_size) << e.name;
    } else {
      // Folders and links carry no size or data.
      EXPECT_EQ(e.size, 0) << e.name;
      EXPECT_TRUE(e.content.empty()) << e.name;
    }
    // Anything not a folder or a link must be a regular file, so a packed FIFO or socket would
    // fail here.
    EXPECT_EQ(e.type, S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f') << e.name;
  }
  auto find = [&](const std::string& name) {
    for (const auto& e : entries) {
      if (e.name == name) {
        return e;
      }
    }
    return ReadEntry{};
  };
  EXPECT_EQ(find("current").link, "releases/v2");
  EXPECT_EQ(find("setuid").perm, 04755u);
  EXPECT_EQ(find("shared").perm, 01777u);
  EXPECT_EQ(find("bin/run.sh").perm, 0755u);
  EXPECT_EQ(find("big.bin").content, big);
}

TEST_F(ArchiveFixture, GnuTarListsAndExtractsIt) {
  // Skipped when no GNU tar is found.
  if (auto why = missingGnuTar()) {
    GTEST_SKIP() << *why;
  }
  auto tar = createTarball(dir.path());
  ASSERT_TRUE(tar) << tar.error().text();
  TempDir out;
  {
    std::ofstream f(out.file("context.tar"), std::ios::binary);
    f.write(tar->data(), static_cast<std::streamsize>(tar->size()));
  }
  // 2>&1 folds tar's warnings into the listing checked below.
  auto [listing, status] = runCommand("tar -tvf " + out.file("context.tar") + " 2>&1");
  ASSERT_EQ(status, 0) << listing;
  const std::string owner = ownerName();
  // The mode column shows the link, the setuid file, the sticky folder and the 0700 folder, and
  // 1500 is big.bin's size.
  EXPECT_THAT(listing, HasSubstr("lrwxrwxrwx " + owner));
  EXPECT_THAT(listing, HasSubstr(" current -> releases/v2\n"));
  EXPECT_THAT(listing, HasSubstr("-rwsr-xr-x "));
  EXPECT_THAT(listing, HasSubstr("drwxrwxrwt "));
  EXPECT_THAT(listing, HasSubstr("drwx------ "));
  EXPECT_THAT(listing, HasSubstr(" 1500 "));
  // Names are the last field (file names here have no blanks); folders have no trailing "/".
  std::vector<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // A link line ends in " -> target", which is cut off before the last field is taken.
    line = line.substr(0, line.find(" -> "));
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, packedNames());

  // Extracting next to the archive checks contents, the long and edge paths and the link target.
  auto [extracted, xstatus] =
      runCommand("tar -xf " + out.file("context.tar") + " -C " + out.path() + " 2>&1");
  ASSERT_EQ(xstatus, 0) << extracted;
  EXPECT_EQ(out.read("big.bin"), big);
  EXPECT_EQ(out.read("Dockerfile"), "FROM scratch\n");
  EXPECT_EQ(out.read(edgeB + "/f"), "after the edge");
  EXPECT_EQ(out.read(longDir + "/file.txt"), "deep");
  EXPECT_EQ(std::filesystem::read_symlink(out.file("current")), "releases/v2");
}

// The ignored build folder is left out whole: the !build/keep.txt exception does not bring its
// file back. A node_modules below the top is packed.
TEST(CreateTarball, KeptDockerfileAndIgnoredDirectories) {
  TempDir dir;
  dir.write("Dockerfile", "FROM x\n");
  dir.write("build/keep.txt", "k");
  dir.write("web/node_modules/a.js", "nested");
  dir.write(".dockerignore", "build\n!build/keep.txt\n");
  auto tar = createTarball(dir.path());
  ASSERT_TRUE(tar) << tar.error().text();
  std::vector<std::string> names;
  for (const auto& e : readWithLibarchive(tar->bytes())) {
    names.push_back(e.name);
  }
  // A nested node_modules is not a built-in rule's business.
  EXPECT_EQ(names, (std::vector<std::string>{".dockerignore", "Dockerfile", "web",
                                             "web/node_modules", "web/node_modules/a.js"}));
}

TEST(CreateTarball, NamesKeepTheirBytes) {
  if (auto why = missingGnuTar()) {
    GTEST_SKIP() << *why;
  }
  TempDir dir;
  const std::string utf8 = "caf\xc3\xa9.txt";
  // A Latin-1 byte that is not valid UTF-8.
  const std::string latin1 = "bad\xe9name";
  dir.write(utf8, "u");
  dir.write(latin1, "l");
  auto tar = createTarball(dir.path());
  ASSERT_TRUE(tar) << tar.error().text();
  TempDir out;
  {
    std::ofstream f(out.file("context.tar"), std::ios::binary);
    f.write(tar->data(), static_cast<std::streamsize>(tar->size()));
  }
  std::filesystem::create_directory(out.file("x"));
  // LC_ALL=C keeps tar from converting names, so each must come back with the same bytes.
  auto [text, status] =
      runCommand("LC_ALL=C tar -xf " + out.file("context.tar") + " -C " + out.file("x") + " 2>&1");
  ASSERT_EQ(status, 0) << text;
  EXPECT_EQ(out.read("x/" + utf8), "u");
  EXPECT_EQ(out.read("x/" + latin1), "l");
}

TEST(CreateTarball, AnyWalkFailureFailsTheArchive) {
  TempDir dir;
  dir.write("top.txt", "1");
  dir.write("a/mid.txt", "2");
  dir.write("a/b/deep.txt", "3");
  // Loading the library opens descriptors, so it happens before the limit applies.
  ASSERT_TRUE(libarchive());  // loaded before descriptors run short
  Result<Tarball> tar;
  {
    // FdLimit caps open descriptors for its scope. The walk gets through a/ but cannot open a/b,
    // and that one failure fails the whole archive.
    FdLimit limit(2);
    tar = createTarball(dir.path());
  }
  ASSERT_FALSE(tar);
  EXPECT_EQ(tar.error().text(), "open " + dir.file("a/b") + ": too many open files");
  // The size count passes over the same folder.
  {
    FdLimit limit(2);
    EXPECT_EQ(contextSize(dir.path()), 2u);
  }
  // A file it may not read.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(dir.file("a/mid.txt").c_str(), 0);
  // Runs as an unprivileged user, since a privileged one could read the mode-0 file anyway; the
  // root was made 0755 so that this user can reach it.
  runUnprivileged([&] {
    auto unreadable = createTarball(dir.path());
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().text(), HasSubstr("permission denied"));
  });
  ::chmod(dir.file("a/mid.txt").c_str(), 0644);
}

TEST(CreateTarball, MissingRootFails) {
  TempDir dir;
  auto tar = createTarball(dir.file("gone"));
  ASSERT_FALSE(tar);
  // Errors read "open <path>: <reason>", with the reason in lower case.
  EXPECT_EQ(tar.error().text(), "open " + dir.file("gone") + ": no such file or directory");
}

// Sizes print in MB of 1048576 bytes to one decimal, so 12897485 bytes is 12.3 MB and 80 × 1048576
// is 80.0 MB, while small sizes print in B. A 413 keeps the page title, or falls back to "Request
// Entity Too Large".
TEST(UploadError, TextsAndCodes) {
  struct UploadCase {
    int status;
    std::string body;
    uint64_t size;
    std::string largest;  // the context's largest entries, as the size step named them
    std::string text;
    int code;
  };
  // A 413 page with CRLF lines and an upper-case TITLE tag; the blanks at the ends of its title
  // are trimmed.
  const std::string html413 =
      "<html>\r\n<head><TITLE> 413 Request Entity Too Large </TITLE></head>\r\n<body>\r\n"
      "<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx</center>\r\n"
      "</body>\r\n</html>\r\n";
  const std::string title413 = "<html><title>413 Request Entity Too Large</title></html>";
  const std::string tooLarge80 =
      "the 80.0 MB build context was rejected by the server as too large (413 Request Entity "
      "Too Large).\n"
      "    This is a limit on the upload, not a problem with your code.\n"
      "    Trim the context — add build output, caches and media to .dockerignore —\n"
      "    or ask whoever runs this control plane to raise nginx client_max_body_size.\n"
      "    `vorlik doctor` prints what is currently being uploaded.";
  // 413 gives status 6, 502 to 504 give 3, and 401 and 403 give 2; any other status, 202 and 599
  // included, is a failed build with 1. Line breaks fold with their surrounding blanks into one
  // space, while blanks within a line stay. An HTML body yields its title, or nothing, though for
  // 403 it yields Forbidden. Text over 400 characters is cut to 400 plus an ellipsis.
  const UploadCase cases[] = {
      {413, html413, 12897485, "",
       "the 12.3 MB build context was rejected by the server as too large (413 Request Entity "
       "Too Large).\n"
       "    This is a limit on the upload, not a problem with your code.\n"
       "    Trim the context — add build output, caches and media to .dockerignore —\n"
       "    or ask whoever runs this control plane to raise nginx client_max_body_size.\n"
       "    `vorlik doctor` prints what is currently being uploaded.",
       6},
      {413, "<HTML><body>too big</body></HTML>", 100, "",
       "the 100 B build context was rejected by the server as too large (Request Entity Too "
       "Large).\n"
       "    This is a limit on the upload, not a problem with your code.\n"
       "    Trim the context — add build output, caches and media to .dockerignore —\n"
       "    or ask whoever runs this control plane to raise nginx client_max_body_size.\n"
       "    `vorlik doctor` prints what is currently being uploaded.",
       6},
      // A refusal for size names the largest entries on a line of its own.
      {413, title413, 80 * 1048576ULL, "", tooLarge80, 6},
      {413, title413, 80 * 1048576ULL, "data/ (60.0 MB), big.bin (19.0 MB)",
       tooLarge80 + "\n    largest: data/ (60.0 MB), big.bin (19.0 MB)", 6},
      // Only a refusal for size names them.
      {500, "boom", 1, "data/ (60.0 MB)", "build failed: boom", 1},
      {500, " {\"error\":\"boom\"}\n", 1, "", "build failed: {\"error\":\"boom\"}", 1},
      {202, "accepted", 1, "", "build failed: accepted", 1},
      {500, " line one\r\n\tline two \n", 1, "", "build failed: line one line two", 1},
      {503, "", 1, "", "the control plane did not accept the upload (503 )", 3},
      {502, "<html><title>502\nBad\nGateway</title></html>", 1, "",
       "the control plane did not accept the upload (502 502 Bad Gateway)", 3},
      {504, "timeout", 1, "", "the control plane did not accept the upload (504 timeout)", 3},
      // The page spreads over lines; the title's own two blanks are the server's and stay.
      {502, "<html>\n<head><title>Payload  Too Big</title></head>\n</html>\n", 1, "",
       "the control plane did not accept the upload (502 Payload  Too Big)", 3},
      {500, "Payload  Too Big", 1, "", "build failed: Payload  Too Big", 1},

      {403, "<html><body>nope</body></html>", 1, "", "the server refused the upload: Forbidden", 2},
      {401, "token expired", 1, "", "the server refused the upload: token expired", 2},
      {599, "<html></html>", 1, "", "build failed: ", 1},
      {500, std::string(401, 'x'), 1, "", "build failed: " + std::string(400, 'x') + "…", 1},
      {500, std::string(400, 'x'), 1, "", "build failed: " + std::string(400, 'x'), 1},
  };
  for (const auto& c : cases) {
    // Failures name the case by its status and its largest entries.
    Error err = uploadError(c.status, c.body, c.size, c.largest);
    EXPECT_EQ(err.text(), c.text) << c.status << " " << c.largest;
    EXPECT_EQ(exitCodeFor(err), c.code) << c.status << " " << c.largest;
  }
}

}  // namespace
}  // namespace vorlik::test
