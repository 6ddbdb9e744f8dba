# Entry points; each one installs what it needs first.
JOBS ?= $(shell nproc)

# The compiler cache (CMake uses ccache when the machine has it) lives outside the clone
# (/etc/ccache.conf, else ~/.cache/ccache). Paths are taken relative to the clone and the build
# folder is left out of the key, so a fresh clone in any folder finds what an earlier one
# compiled; the sloppiness lets it cache files built with a precompiled header, and the header's
# checksum file (scripts/ccache-compile) is hashed in place of the header.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_PCH_EXTSUM := true

.PHONY: configure build programs run test configure-asan test-asan test-tsan fuzz bench format lint clean

# The gcc tree (BUILD, `build` unless given), after scripts/bootstrap has installed what the goal
# needs: `make build` builds the tests too (GoogleTest; configuring them looks for Node.js), `make
# test` runs them (everything). A tree that `make programs` or `make run` creates is for running
# the two programs: no tests, -O2 without debug information, and each folder's sources compiled
# as one unit, which takes under half the processor time of one unit per file (the JSON and
# formatting templates are instantiated once per folder, not once per file). A tree made
# earlier keeps what it has; `make build` turns it into the test tree (one unit per file, so the
# compiler sees each file's own includes; debug information), compiling everything again.
BUILD ?= build
BOOTSTRAP = build
TREE = -DVORLIK_TESTS=ON -DVORLIK_UNITY=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
programs run: BOOTSTRAP = run
programs run: TREE = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVORLIK_TESTS=OFF \
  -DVORLIK_UNITY=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG")
test: BOOTSTRAP = test

configure:
	scripts/bootstrap $(BOOTSTRAP)
	cmake -S . -B $(BUILD) -G Ninja $(TREE) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The two programs only, without the tests.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target vorlik vorlik-devplane

# Deploys examples/hello with the real `vorlik deploy` to a throwaway local control plane.
run: programs
	scripts/demo $(BUILD)

# Every test in the optimised gcc tree, then again in the sanitizer tree. Tests labelled "once"
# (the demo, suites that exercise nothing of the C++ code a sanitizer would watch) run in the
# optimised tree only.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

# One clang tree with AddressSanitizer and UBSan at -O1 (build-asan) serves both the tests and
# the libFuzzer targets: the libraries carry the fuzzer's coverage hooks, and only the fuzz
# targets link its main. No precompiled header here: clang writes the build folder's absolute
# paths into it, so in a fresh clone every test file that used it missed the compiler cache;
# without it each test file is served from the cache like the sources. Its test programs run as
# eight shards each (a sanitized program takes a fifth of a second to start, once per case
# otherwise); the gcc tree keeps one ctest test per case.
configure-asan:
	scripts/bootstrap test
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DVORLIK_FUZZ=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DVORLIK_TEST_SHARDS=8 >/dev/null

test-asan: configure-asan
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE once

# One clang tree with ThreadSanitizer (build-tsan) for the cases where threads meet: the agent
# server's calls at once (its framework, and the real tools against one machine's files), the
# machine-state lock, temporary names, cancellation and concurrent watches. Only their program,
# vorlik_threads, and the libraries it links are built, each folder as one unit, so it costs
# seconds warm and a few minutes cold; its one
# ctest test (label "threads") runs them under a filter; any report fails it, and each entry of
# tests/tsan_suppressions.txt says why it is there.
test-tsan:
	scripts/bootstrap test
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DVORLIK_TSAN=ON -DVORLIK_UNITY=ON -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
	cmake --build build-tsan -j $(JOBS) --target vorlik_threads
	cd build-tsan && ctest --output-on-failure -L threads

# Every libFuzzer target (fuzz/), from the sanitizer tree, each run for FUZZ_SECONDS from its
# seed corpus, two at a time; a crash fails the run and leaves its input in build-asan/crashes.
FUZZ_SECONDS ?= 60
fuzz: configure-asan
	cmake --build build-asan -j $(JOBS) --target fuzz_all
	scripts/fuzz build-asan $(FUZZ_SECONDS)

bench:
	scripts/bootstrap test
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIK_BENCH=ON -DVORLIK_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	bench/run

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# clang-tidy (.clang-tidy) over every file the build compiles, the benchmarks included,
# then the formatting check. A configured tree is all it needs: nothing is generated at
# build time. scripts/lint keeps each file's findings under the hash of its preprocessed input
# (outside the clone), so a run lints again only what changed; findings fail every run.
lint:
	scripts/bootstrap test
	cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLIK_BENCH=ON \
	  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
	scripts/lint build-lint '/(src|tests|bench|devplane)/' $(JOBS)
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-run build-asan build-tsan build-bench build-fuzz build-lint build-release

# Releases, from a Release tree of the program alone (build-release): `make install` (PREFIX,
# DESTDIR), `make package` (the npm package vorlik-cli, build-release/vorlik-cli-VERSION.tgz)
# and `make deb` (the Debian package, build-release/vorlik_VERSION_ARCH.deb).
.PHONY: release install package deb
PREFIX ?= /usr/local

release:
	scripts/bootstrap test
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIK_TESTS=OFF >/dev/null
	cmake --build build-release -j $(JOBS) --target vorlik vorlik_share

install: release
	cmake --install build-release --prefix $(PREFIX)

package: release
	scripts/npm-package build-release/vorlik \
	  "$$(sed -n 's/^VORLIK_VERSION:STRING=//p' build-release/CMakeCache.txt)" build-release

deb: release
	cd build-release && cpack -G DEB
