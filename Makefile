# Entry points. `make check` is what CI runs (.ci/run).
#   make            build the programs (build/release)
#   make check      install packages, build with sanitizers, run every test
#                   (ASan+UBSan with g++, then ThreadSanitizer and the
#                   thread-safety analysis with clang, then the fuzzers)
#   make bench      build optimised and run the benchmarks (never fails on time)
#   make demo       start wa-sim with a generated account and tour what is built
#   make soak       the long forms of the fault tests (kills during sync, dropped
#                   connections, failing writes), 50 iterations each, in the
#                   sanitizer build
#   make fuzz       build the libFuzzer targets with clang (build/fuzz)
#   make format     clang-format every source file

JOBS ?= $(shell nproc)
CMAKE ?= cmake
GEN := -G Ninja
# ccache, where the machine has it, keeps rebuilds of unchanged sources cheap;
# CI's fresh machine goes without.
GEN += $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

RELEASE_DIR := build/release
CHECK_DIR := build/check
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
# ThreadSanitizer needs a predictable address space on kernels with many
# random mmap bits; run its tests without address randomisation where the
# sandbox allows it.
TSAN_RUN := $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

.PHONY: all deps build check check-tsan test bench demo soak fuzz fuzz-run format clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	$(CMAKE) -S . -B $(RELEASE_DIR) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYLINK_BUILD_TESTS=OFF
	$(CMAKE) --build $(RELEASE_DIR) -j $(JOBS)

check: deps
	$(CMAKE) -S . -B $(CHECK_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Check -DFERRYLINK_SANITIZE=address,undefined
	$(CMAKE) --build $(CHECK_DIR) -j $(JOBS)
	cd $(CHECK_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) check-tsan
	$(MAKE) fuzz-run

# Every test again under ThreadSanitizer, built with clang so that the
# GUARDED_BY annotations are checked too (-Wthread-safety, as errors).
check-tsan: deps
	$(CMAKE) -S . -B $(TSAN_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DFERRYLINK_SANITIZE=thread
	$(CMAKE) --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(TSAN_RUN) ctest --output-on-failure -j $(JOBS)

test:
	cd $(CHECK_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	$(CMAKE) -S . -B $(BENCH_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Release -DFERRYLINK_BUILD_TESTS=OFF -DFERRYLINK_BUILD_BENCH=ON
	$(CMAKE) --build $(BENCH_DIR) -j $(JOBS)
	./scripts/run-bench.sh $(BENCH_DIR)

demo: build
	./scripts/demo.sh $(RELEASE_DIR)

# In the AddressSanitizer/UBSan build of `make check` (reused when it is
# there): a kill or a reconnect that reads freed memory should fail loudly,
# and the account is small enough that the sanitizers cost minutes, not hours.
soak: deps
	$(CMAKE) -S . -B $(CHECK_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Check -DFERRYLINK_SANITIZE=address,undefined
	$(CMAKE) --build $(CHECK_DIR) -j $(JOBS) --target ferrylink wa-sim ferrylink_crash_e2e_test ferrylink_drop_e2e_test \
	  ferrylink_refusal_e2e_test
	./scripts/run-soak.sh $(CHECK_DIR)

fuzz: deps
	$(CMAKE) -S . -B $(FUZZ_DIR) $(GEN) -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DFERRYLINK_BUILD_TESTS=OFF -DFERRYLINK_BUILD_FUZZ=ON -DFERRYLINK_SANITIZE=address,undefined
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS)

# A short bounded run of every fuzz target, 240 seconds for all of them
# together; part of `make check`.
fuzz-run: fuzz
	./scripts/run-fuzz.sh $(FUZZ_DIR) 240

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	rm -rf build
