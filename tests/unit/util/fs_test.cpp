/*
 * Tests the filesystem helpers: readFile's refusal of anything but regular files,
 * writeFileAtomic's cleanup of temporaries left by dead writers, lockFile across processes and
 * threads, the uniqueness of tempFileName, and FdOutBuf's error reporting. Other processes are
 * simulated with forked children: deadPid gives the id of a child that has already been reaped,
 * and othersCanLock tries a non-blocking flock from a child. onThreads holds all threads at a
 * latch until every one exists, so their calls run at the same time.
 */
#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "support/run_vorlik.h"
#include "util/fd_stream.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// An unopenable folder gives an empty list instead of failing, and . and .. are skipped.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d != nullptr ? ::readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      out.push_back(name);
    }
  }
  if (d != nullptr) {
    ::closedir(d);
  }
  return out;
}

// A process id that belongs to no running process: a child that has been reaped.
pid_t deadPid() {
  // The child exits at once; after waitpid reaps it, its id is returned.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Whether another process could take the flock on `path` right now.
bool othersCanLock(const std::string& path) {
  // The probe runs in a separate process. Exit status 0 means the child got the lock, and the lock
  // is freed again when the child exits.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `body(thread)` on `threads` threads released together, and waits for them all.
template <typename Body>
void onThreads(int threads, Body body) {
  // Each thread arrives and waits, so no body starts until all threads have been created.
  std::latch start(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (auto& t : running) {
    t.join();
  }
}

// Links are followed, and anything that is not a regular file in the end (a FIFO, a device, a
// folder) is refused with "not a regular file" while missing stays false. An absent file is a
// success with missing set to true.
TEST(ReadFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  dir.write("plain", "text");
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ::mkdir(dir.file("folder").c_str(), 0700);
  ASSERT_EQ(::symlink(dir.file("fifo").c_str(), dir.file("link-to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("plain").c_str(), dir.file("link-to-plain").c_str()), 0);
  struct {
    std::string path;
    std::optional<std::string> content;  // nullopt: refused as not a regular file
  } cases[] = {
      {dir.file("plain"), "text"},
      {dir.file("link-to-plain"), "text"},
      // Neither waits for a writer nor reads forever.
      {dir.file("fifo"), std::nullopt},
      {dir.file("link-to-fifo"), std::nullopt},
      {"/dev/zero", std::nullopt},
      {"/dev/null", std::nullopt},
      {dir.file("folder"), std::nullopt},
  };
  for (const auto& c : cases) {
    bool missing = true;
    auto r = readFile(c.path, &missing);
    EXPECT_FALSE(missing) << c.path;
    if (c.content) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, *c.content);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().text(), "read " + c.path + ": not a regular file");
    }
  }
  // missing starts false here, so the check proves that readFile sets it.
  bool missing = false;
  auto none = readFile(dir.file("absent"), &missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(missing);
}

// writeFileAtomic removes temporaries named for the target file whose process id is dead. It keeps
// those of this running process, those of another file, a name without a numeric id, and a name
// with nothing after the id.
TEST(WriteFileAtomic, ClearsTemporariesOfDeadWritersOnly) {
  TempDir dir;
  pid_t dead = deadPid();
  std::string self = std::to_string(::getpid());
  std::string gone = std::to_string(dead);
  for (const std::string& name :
       {".config.tmp-" + gone + "-1", ".config.tmp-" + gone + "-2-x", ".config.tmp-" + self + "-9",
        // Not ours to judge: another file's temporaries, a name without a process id.
        ".other.tmp-" + gone + "-1", std::string(".config.tmp-abc"), ".config.tmp-" + gone}) {
    dir.write(name, "secret", 0600);
  }
  ASSERT_FALSE(writeFileAtomic(dir.file("config"), "{}", 0600));
  EXPECT_THAT(entries(dir.path()), UnorderedElementsAre("config", ".config.tmp-" + self + "-9",
                                                        ".other.tmp-" + gone + "-1",
                                                        ".config.tmp-abc", ".config.tmp-" + gone));
  EXPECT_EQ(dir.read("config"), "{}");
}

// Twenty children each leave a temporary named with their own id and then exit; once they are
// reaped, the next write removes all of them.
TEST(WriteFileAtomic, AWriterKilledMidWayLeavesNothingTheNextWriteKeeps) {
  TempDir dir;
  ASSERT_FALSE(writeFileAtomic(dir.file("config"), "old", 0600));
  // Children that die at once after starting a write, many times over.
  for (int i = 0; i < 20; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // A temporary as a writer leaves it when killed before its rename.
      std::string tmp = dir.file(".config.tmp-" + std::to_string(::getpid()) + "-0");
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT, 0600);
      (void)!::write(fd, "x", 1);
      ::_exit(0);
    }
    int status;
    ::waitpid(pid, &status, 0);
  }
  // 21 is config plus the twenty temporaries.
  EXPECT_EQ(entries(dir.path()).size(), 21u);
  ASSERT_FALSE(writeFileAtomic(dir.file("config"), "new", 0600));
  EXPECT_THAT(entries(dir.path()), UnorderedElementsAre("config"));
  EXPECT_EQ(dir.read("config"), "new");
}

// lockFile creates the file with mode 0600 and holds an exclusive flock. Taking it again within
// the process returns at once, and the flock stays held until the outer holder is released. A path
// in a missing folder fails with the path in the error.
TEST(FileLock, ExcludesOtherProcessesAndNestsWithinOne) {
  TempDir dir;
  std::string path = dir.file("lock");
  {
    auto outer = lockFile(path);
    ASSERT_TRUE(outer) << outer.error().text();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(othersCanLock(path));
    {
      // Taken again inside: returns at once instead of waiting on itself.
      auto inner = lockFile(path);
      ASSERT_TRUE(inner);
      EXPECT_FALSE(othersCanLock(path));
    }
    // The outer holder still has it.
    EXPECT_FALSE(othersCanLock(path));
  }
  EXPECT_TRUE(othersCanLock(path));
  std::string absent = dir.file("absent/lock");
  auto missingDir = lockFile(absent);
  ASSERT_FALSE(missingDir);
  EXPECT_THAT(missingDir.error().text(), HasSubstr("absent/lock"));
  // The failed attempt left nothing held: the next one takes the flock itself.
  ASSERT_EQ(::mkdir(dir.file("absent").c_str(), 0700), 0);
  auto afterFailure = lockFile(absent);
  ASSERT_TRUE(afterFailure) << afterFailure.error().text();
  EXPECT_FALSE(othersCanLock(absent));
}

// Eight threads of 25 rounds each must raise the counter to 200 with no lost update. inside counts
// the threads holding the lock at once, so any value above one shows as an overlap.
TEST(FileLock, ExcludesOtherThreadsAndNestsWithinEach) {
  TempDir dir;
  std::string path = dir.file("lock");
  std::string counter = dir.file("counter");
  ASSERT_FALSE(writeFileAtomic(counter, "0", 0600));
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> failures = 0;
  // Each round reads, counts up and writes back a file under the lock, as the machine's
  // configuration is changed; the lock taken again inside must not wait on itself.
  onThreads(kThreads, [&](int) {
    for (int round = 0; round < kRounds; ++round) {
      auto held = lockFile(path);
      if (!held) {
        ++failures;
        continue;
      }
      if (inside.fetch_add(1) != 0) {
        ++overlaps;
      }
      auto again = lockFile(path);
      auto text = readFile(counter);
      // writeFileAtomic returns something that is false on success, as the ASSERT_FALSE calls
      // show, so a true result counts as a failure here.
      if (!again || !text || writeFileAtomic(counter, std::to_string(std::stoi(*text) + 1), 0600)) {
        ++failures;
      }
      inside.fetch_sub(1);
    }
  });
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(dir.read("counter"), std::to_string(kThreads * kRounds));
  // After every thread has let go, another process can take the lock again.
  EXPECT_TRUE(othersCanLock(path));
}

// Eight threads each ask for 20000 names. All 160000 names must carry this process's id, end in
// attempt 3, and hold a different serial between the stamp and the attempt.
TEST(TempFileName, NoTwoNamesOfOneProcessShareASerialWhicheverThreadsAsk) {
  constexpr int kThreads = 8;
  constexpr int kNames = 20000;
  std::vector<std::vector<std::string>> names(kThreads);
  onThreads(kThreads, [&](int t) {
    for (int i = 0; i < kNames; ++i) {
      names[t].push_back(tempFileName("dir/", "config", 3));
    }
  });
  // dir/.config.tmp-PID-STAMP-SERIAL-ATTEMPT
  const std::string prefix = "dir/.config.tmp-" + std::to_string(::getpid()) + "-";
  std::set<std::string> serials;
  for (const auto& list : names) {
    for (const auto& name : list) {
      ASSERT_TRUE(name.starts_with(prefix)) << name;
      std::string rest = name.substr(prefix.size());
      // The first dash ends the stamp and the last dash starts the attempt, so what lies between
      // them is the serial.
      auto first = rest.find('-');
      auto last = rest.rfind('-');
      ASSERT_NE(first, last) << name;
      EXPECT_EQ(rest.substr(last + 1), "3") << name;
      serials.insert(rest.substr(first + 1, last - first - 1));
    }
  }
  EXPECT_EQ(serials.size(), size_t{kThreads} * kNames);
}

// Writes to a non-blocking pipe must arrive whole and in order, with no error recorded. On
// /dev/full, the first failure (ENOSPC) is remembered for both a small and a large write, and
// later output is dropped without changing it.
TEST(FdOutBuf, PassesEverythingThroughAndRemembersTheFirstFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  std::string big(size_t{200} * 1024, 'x');
  {
    FdOutBuf buf(fds[1]);
    std::ostream out(&buf);
    out << "a" << 42 << '\n';
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
    out << "end";
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buf.error(), 0);
  }
  std::string got;
  char chunk[65536];
  ssize_t n;
  // The read end is non-blocking, so read returns -1 once the pipe is empty, and the loop ends.
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
    got.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "a42\n" + big + "end");
  ::close(fds[0]);
  ::close(fds[1]);

  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (size_t size : {size_t{10}, big.size()}) {
    FdOutBuf buf(full);
    std::ostream out(&buf);
    out << std::string(size, 'y');
    out.flush();
    EXPECT_EQ(buf.error(), ENOSPC) << size;
    // Later output is dropped without changing what is remembered.
    out << "more" << std::flush;
    EXPECT_EQ(buf.error(), ENOSPC) << size;
  }
  ::close(full);
}

}  // namespace
}  // namespace vorlik::test
