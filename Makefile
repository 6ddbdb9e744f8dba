# Entry points; each one installs what it needs first.
JOBS ?= $(shell nproc)

.PHONY: build run test test-asan bench format clean

build:
	scripts/bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

run: build
	./build/vorlik help

test: build
	cd build && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

test-asan:
	scripts/bootstrap
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORLIK_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench:
	scripts/bootstrap
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLIK_BENCH=ON -DVORLIK_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	bench/run

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-bench
