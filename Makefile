# Thin wrapper over CMake + Ninja + CTest.
#   make run       build and run the node on testnet (default data dir)
#   make test      build and run every test
#   make sanitize  every test again under AddressSanitizer + UBSan
#   make tsan      the concurrent tests (gtest suites whose name contains Concurrent) under ThreadSanitizer
#   make fuzz      the libFuzzer targets, sharing FUZZ_SECONDS seconds between them
#   make bench     build and run the benches
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
CMAKE_FLAGS ?=

.PHONY: setup run test sanitize tsan fuzz bench build clean

setup:
	@bash scripts/setup

build/build.ninja: | setup
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: setup build/build.ninja
	cmake --build build -j $(JOBS)

run: build
	./build/zeridoded --network testnet

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600

sanitize: setup
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DQVAN_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) --timeout 900

# Only the test binaries that hold a concurrent suite are built for TSan.
CONCURRENT_SUITE := ^(TEST|TEST_F|TEST_P)[(][A-Za-z0-9_]*Concurrent
TSAN_TARGETS = $(sort $(foreach f,$(shell grep -rlE '$(CONCURRENT_SUITE)' tests),test_$(word 2,$(subst /, ,$(f)))))

tsan: setup
	CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DQVAN_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '^[A-Za-z0-9_]*Concurrent[A-Za-z0-9_]*[.]' --timeout 900 --no-tests=ignore

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DQVAN_BUILD_FUZZ=ON \
	  -DQVAN_BUILD_TESTS=OFF -DQVAN_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	@set -e; targets=$$(ls build-fuzz/fuzz/fuzz_*); n=$$(echo "$$targets" | wc -l); \
	each=$$(( $(FUZZ_SECONDS) / n )); [ $$each -ge 10 ] || each=10; \
	for f in $$targets; do \
	  echo "== $$f ($${each}s)"; \
	  mkdir -p build-fuzz/corpus/$$(basename $$f); \
	  $$f -max_total_time=$$each -print_final_stats=1 build-fuzz/corpus/$$(basename $$f); \
	done

bench: build
	cmake --build build --target run_benches

clean:
	rm -rf build build-sanitize build-tsan build-fuzz
