// Measures the build-context size count and the in-memory archive against the
// standard tools doing the same job on the same tree, in one run:
//   contextSize          vs  du -sb with the same exclusions
//   createTarball        vs  GNU tar --sort=name -cf - ... | cat > /dev/null
// and the peak memory of packing. Every contender runs as its own process,
// started the same way (through /bin/sh in the project folder), so start-up
// and library loading count for all of them.
//
//   context_bench                 generate a tree under /tmp, measure, remove it
//   VORLIK_BENCH_SCALE=0.1 ...    a tenth of the files and bytes, for a quick run
//   VORLIK_BENCH_RUNS=7 ...       timed runs per contender (default 5, plus one warm-up)
//   context_bench --size DIR      (internal) print contextSize(DIR)
//   context_bench --pack DIR      (internal) print the size of createTarball(DIR)
//   context_bench --generate DIR  only generate the tree in DIR, for profiling

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/archive.h"
#include "deploy/ignore.h"
#include "util/text.h"

extern char** environ;

namespace {

using ClockType = std::chrono::steady_clock;

struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return next() % n; }
};

void writeFile(const std::string& path, const char* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

struct TreeStats {
  uint64_t sourceFiles = 0, sourceBytes = 0, excludedFiles = 0, excludedBytes = 0;
};

// A project: source files in nested folders (a few large assets among many
// small files), a node_modules of small files and a .git, both left out by the
// built-in rules.
TreeStats generate(const std::string& root, double scale) {
  TreeStats s;
  Rng r{0x9E3779B97F4A7C15ULL};
  std::vector<char> pool(4 << 20);
  for (char& c : pool) {
    c = static_cast<char>(' ' + r.below(95));
  }
  auto content = [&](size_t size) { return pool.data() + r.below(pool.size() - size + 1); };
  namespace fs = std::filesystem;

  const uint64_t sourceFiles = static_cast<uint64_t>(20000 * scale);
  const uint64_t largeFiles = std::max<uint64_t>(1, sourceFiles / 200);
  const uint64_t largeSize = 1 << 20;  // 100 MB at full scale
  const uint64_t smallBytes = static_cast<uint64_t>(250e6 * scale) - largeFiles * largeSize;
  const uint64_t smallMean = smallBytes / (sourceFiles - largeFiles);
  for (uint64_t i = 0; i < sourceFiles; ++i) {
    std::string dir =
        root + "/src/pkg" + std::to_string(i / 500) + "/mod" + std::to_string(i / 25 % 20);
    if (i % 25 == 0) {
      fs::create_directories(dir);
    }
    size_t size = i < largeFiles ? largeSize : smallMean / 5 + r.below(smallMean * 8 / 5);
    writeFile(dir + "/file" + std::to_string(i) + (i < largeFiles ? ".png" : ".ts"), content(size),
              size);
    ++s.sourceFiles;
    s.sourceBytes += size;
  }
  writeFile(root + "/package.json", "{}\n", 3);
  writeFile(root + "/Dockerfile", "FROM node:20-slim\nCOPY . .\n", 27);
  s.sourceFiles += 2;
  s.sourceBytes += 30;

  const uint64_t moduleFiles = static_cast<uint64_t>(40000 * scale);
  for (uint64_t i = 0; i < moduleFiles; ++i) {
    std::string dir = root + "/node_modules/dep" + std::to_string(i / 40) + "/lib";
    if (i % 40 == 0) {
      fs::create_directories(dir);
    }
    size_t size = 200 + r.below(1800);
    writeFile(dir + "/f" + std::to_string(i) + ".js", content(size), size);
    ++s.excludedFiles;
    s.excludedBytes += size;
  }
  const uint64_t gitFiles = static_cast<uint64_t>(2000 * scale);
  for (uint64_t i = 0; i < gitFiles; ++i) {
    std::string dir = root + "/.git/objects/" + std::to_string(i % 256);
    fs::create_directories(dir);
    size_t size = 500 + r.below(9500);
    writeFile(dir + "/obj" + std::to_string(i), content(size), size);
    ++s.excludedFiles;
    s.excludedBytes += size;
  }
  return s;
}

struct RunResult {
  double seconds = 0;
  double cpu = 0;  // user + system, the shell's waited-for children included
  long maxrssKiB = 0;
  std::string out;
};

// Runs `command` with /bin/sh in `dir`, capturing standard output.
RunResult runShell(const std::string& dir, const std::string& command) {
  std::string script = "cd '" + dir + "' && " + command;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  auto start = ClockType::now();
  if (posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  ::close(pipeFds[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) {
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.seconds = std::chrono::duration<double>(ClockType::now() - start).count();
  r.maxrssKiB = ru.ru_maxrss;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n%s", command.c_str(), r.out.c_str());
    std::exit(1);
  }
  return r;
}

struct Measured {
  double median = 0, best = 0, cpu = 0;
  long maxrssKiB = 0;
  std::string out;
};

Measured measure(const std::string& dir, const std::string& command, int runs) {
  runShell(dir, command);  // warm-up: caches filled, libraries paged in
  std::vector<double> times, cpus;
  Measured m;
  for (int i = 0; i < runs; ++i) {
    RunResult r = runShell(dir, command);
    times.push_back(r.seconds);
    cpus.push_back(r.cpu);
    m.maxrssKiB = std::max(m.maxrssKiB, r.maxrssKiB);
    m.out = r.out;
  }
  std::sort(times.begin(), times.end());
  m.median = times[times.size() / 2];
  m.best = times.front();
  std::sort(cpus.begin(), cpus.end());
  m.cpu = cpus[cpus.size() / 2];
  return m;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "context_bench";
}

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

// The modes the benchmark runs itself in, as a child to be timed; an exit status when `argv`
// names one.
std::optional<int> runChildMode(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--size") == 0) {
    std::printf("%" PRIu64 "\n", vorlik::contextSize(argv[2]));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
    std::filesystem::create_directories(argv[2]);
    generate(argv[2], envNumber("VORLIK_BENCH_SCALE", 1.0));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--pack") == 0) {
    auto tar = vorlik::createTarball(argv[2]);
    if (!tar) {
      std::fprintf(stderr, "%s\n", tar.error().text().c_str());
      return 1;
    }
    std::printf("%zu\n", tar->size());
    return 0;
  }

  return std::nullopt;
}

// The timings side by side, the goals and whether each was met.
void printReport(const TreeStats& s, int runs, const Measured& ours, const Measured& du,
                 const Measured& pack, const Measured& tar) {
  const uint64_t counted = std::strtoull(ours.out.c_str(), nullptr, 10);
  const uint64_t archive = std::strtoull(pack.out.c_str(), nullptr, 10);
  const double peakMiB = static_cast<double>(pack.maxrssKiB) / 1024.0;
  const double archiveMiB = static_cast<double>(archive) / 1048576.0;
  const double allowedMiB = archiveMiB * 1.1 + 16;
  const double sizeRatio = ours.median / du.median;
  const double packRatio = pack.median / tar.median;

  const double sizeCpuRatio = ours.cpu / du.cpu;
  const double packCpuRatio = pack.cpu / tar.cpu;
  std::printf("\n%d timed runs each after one warm-up; median wall time (best), median CPU time\n",
              runs);
  auto row = [](const char* name, const Measured& m) {
    std::printf("  %-16s %8.1f ms (%6.1f)  cpu %7.1f ms\n", name, m.median * 1e3, m.best * 1e3,
                m.cpu * 1e3);
  };
  row("contextSize", ours);
  row("du -sb", du);
  row("createTarball", pack);
  row("GNU tar | cat", tar);
  std::printf("\n  contextSize / du -sb     wall %.2fx  cpu %.2fx  (goal <= 1.00)  %s\n", sizeRatio,
              sizeCpuRatio, sizeRatio <= 1.0 ? "met" : "MISSED");
  std::printf("  createTarball / GNU tar  wall %.2fx  cpu %.2fx  (goal <= 1.30)  %s\n", packRatio,
              packCpuRatio, packRatio <= 1.3 ? "met" : "MISSED");
  std::printf("  peak memory of packing   %.1f MiB for a %.1f MiB archive (allowed %.1f)  %s\n",
              peakMiB, archiveMiB, allowedMiB, peakMiB <= allowedMiB ? "met" : "MISSED");
  std::printf("  bytes counted %" PRIu64 " (du -sb, with folders: %s", counted,
              du.out.substr(0, du.out.find('\t')).c_str());
  std::printf(")\n");
  std::printf("  the count matches the generated tree: %s\n",
              counted == s.sourceBytes ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = runChildMode(argc, argv)) {
    return *rc;
  }

  const double scale = envNumber("VORLIK_BENCH_SCALE", 1.0);
  const int runs = std::max(1, static_cast<int>(envNumber("VORLIK_BENCH_RUNS", 5)));
  char tmpl[] = "/tmp/vorlik-context-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  std::printf("generating the tree in %s (scale %.2f) ...\n", root.c_str(), scale);
  std::fflush(stdout);
  TreeStats s = generate(root, scale);
  std::printf("uploaded: %" PRIu64 " files, %s; left out: %" PRIu64 " files, %s\n", s.sourceFiles,
              vorlik::humanSize(s.sourceBytes).c_str(), s.excludedFiles,
              vorlik::humanSize(s.excludedBytes).c_str());

  const std::string self = selfPath();
  const std::string exclusions = "--exclude=./node_modules --exclude=./.git --exclude=./.vorlik";
  Measured ours = measure(root, "'" + self + "' --size .", runs);
  Measured du = measure(root, "du -sb " + exclusions + " .", runs);
  Measured pack = measure(root, "'" + self + "' --pack .", runs);
  Measured tar = measure(
      root, "tar --sort=name -cf - --anchored " + exclusions + " . | cat > /dev/null", runs);

  printReport(s, runs, ours, du, pack, tar);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
