# The README's commands. Each installs the Debian packages it needs.
#   make run    the daemon's main job against the virtual device: qxmd-sim's
#               default scenario live (about 40 s), pictures in $(BUILD)/sim;
#               FAST=1 in simulated time at once, SCENARIO=<name or file>
#   make test   every suite: g++, clang with ASan+UBSan, ThreadSanitizer
#   make bench  the benchmark program (Release build)
#   make fuzz   the settings loader, the replay reader (with options and
#               on a recording's header) and the truth reader under
#               libFuzzer, 60 s each (FUZZ_SECONDS; clang; not
#               part of make test, which runs the committed corpus only)
#   make test-arm  cross-builds for aarch64 and armhf, tests under qemu-user
#   make check-format  clang-format and bpfmt layout of the sources and
#               Android.bp (CI runs it); make format applies it
#   make realdata  qxmd-eval's tables of docs/real-data.md on standard
#               output: the committed trials and, where SHARED (default
#               ../shared) holds them, the shared IMU and phone trials
#   make soak   a day of simulated use under AddressSanitizer (qxmd-soak)
#   make bench-arm instructions per call of the per-sample steps and the
#               library's functions on x86-64 (callgrind), aarch64 and
#               armhf (qemu-user with the project's counting plugin,
#               checked against callgrind); LTO=off counts the drivers
#               built without link-time optimisation

BUILD ?= build
JOBS  ?= $(shell nproc)
PKGS  := cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev
ARM_PKGS := g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
CMAKE_GCC   := -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
CMAKE_CLANG := -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all deps build realdata run test test-gcc test-asan test-tsan test-arm bench bench-arm fuzz soak check-format format clean

all: build

deps:
	@scripts/ensure-packages $(PKGS)

build: deps
	cmake -S . -B $(BUILD)/gcc $(CMAKE_GCC) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR)
	cmake --build $(BUILD)/gcc -j $(JOBS)

# The real-data tables (scripts/realdata): fresh and from a saved
# calibration, with and without the monitor.
SHARED ?= ../shared
realdata: build
	scripts/realdata $(BUILD)/gcc $(SHARED)

# Builds only the simulator, so that a fresh machine shows the summary
# within about a minute.
SCENARIO ?= calibrate
run: deps
	cmake -S . -B $(BUILD)/gcc $(CMAKE_GCC) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/gcc -j $(JOBS) --target qxmd-sim
	$(BUILD)/gcc/host/sim/qxmd-sim $(if $(FAST),--fast) --svg $(BUILD)/sim $(SCENARIO)

test: test-gcc test-asan test-tsan

# The suites and CI build with warnings as errors; a plain build (make build,
# make run, a user's cmake) does not, and keeps whatever its folder was
# configured with.
test test-gcc test-asan test-tsan test-arm: WERROR := -DQXMD_WERROR=ON

# The browser check of the HTML reports (tests/tools/html_browser_test.sh)
# loads them in Debian's Chromium; where it cannot be installed (not root)
# that one test is skipped.
TEST_PKGS := chromium
test-gcc: build
	@scripts/ensure-packages $(TEST_PKGS) || \
	  echo "No Chromium: the browser check of the HTML reports is skipped"
	ctest --test-dir $(BUILD)/gcc --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD)/asan $(CMAKE_CLANG) -DCMAKE_BUILD_TYPE=Debug \
	  -DQXMD_SANITIZE=address,undefined $(WERROR)
	cmake --build $(BUILD)/asan -j $(JOBS)
	ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD)/tsan $(CMAKE_CLANG) -DCMAKE_BUILD_TYPE=Debug \
	  -DQXMD_SANITIZE=thread $(WERROR)
	cmake --build $(BUILD)/tsan -j $(JOBS)
	scripts/no-aslr ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) -L threads

test-arm: deps
	@scripts/ensure-packages $(ARM_PKGS)
	for arch in aarch64 armhf; do \
	  cmake -S . -B $(BUILD)/$$arch -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$$arch.cmake $(WERROR) && \
	  cmake --build $(BUILD)/$$arch -j $(JOBS) && \
	  ctest --test-dir $(BUILD)/$$arch --output-on-failure -j $(JOBS) || exit 1; \
	done

FORMAT_PKGS := clang-format blueprint-tools
check-format:
	@scripts/ensure-packages $(FORMAT_PKGS)
	scripts/check-format

format:
	@scripts/ensure-packages $(FORMAT_PKGS)
	scripts/check-format --fix

# A day of simulated use (24 daemon starts, open/close cycles, interval
# changes, magnets, suspends) through qxmd-soak in the AddressSanitizer and
# UndefinedBehaviorSanitizer build; not part of make test.
soak: deps
	cmake -S . -B $(BUILD)/asan $(CMAKE_CLANG) -DCMAKE_BUILD_TYPE=Debug \
	  -DQXMD_SANITIZE=address,undefined
	cmake --build $(BUILD)/asan -j $(JOBS) --target qxmd-soak
	$(BUILD)/asan/host/sim/qxmd-soak $(BUILD)/soak

bench: deps
	cmake -S . -B $(BUILD)/release $(CMAKE_GCC) -DCMAKE_BUILD_TYPE=Release \
	  -DQXMD_BENCH=ON -DQXMD_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS) --target qxmd-bench
	$(BUILD)/release/bench/qxmd-bench

# Link-time optimisation of the bench-arm drivers: on or off.
LTO ?= on
bench-arm: deps
	@scripts/ensure-packages $(ARM_PKGS) valgrind
	scripts/bench-arm $(BUILD) $(JOBS) $(LTO)

# New inputs go to a scratch corpus in the build folder, findings (crash-*,
# leak-*, timeout-*) next to it; the committed corpus is only read.
FUZZ_DIR := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := settings replay recording truth
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQXMD_FUZZ=ON -DQXMD_SANITIZE=address,undefined
	cmake --build $(FUZZ_DIR) -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus-$$t && \
	  $(FUZZ_DIR)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(FUZZ_DIR)/ $(FUZZ_DIR)/corpus-$$t \
	    tests/fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD)
