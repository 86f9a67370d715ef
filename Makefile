# Front door. `make test` is what CI runs: the fuzz targets' short fixed run,
# the sanitizer trees, then the plain test tree, whose service binaries use
# fake tools and a runtime directory inside the build tree. `make test-plain`
# is the plain tree alone.
BUILD_DIR ?= build
RELEASE_DIR := $(BUILD_DIR)/release
TEST_DIR := $(BUILD_DIR)/test
SANDBOX := $(abspath $(TEST_DIR))/sandbox
JOBS ?= $(shell nproc)
# Every test runs under tarnivex-test-guard with a limit of its own
# (cmake/TestGuard.cmake); --timeout is only CTest's backstop for a test
# added without it. Each tree's tmp/ holds the tests' temporary folders.
CTEST_FLAGS ?= --timeout 900

TEST_OVERRIDES := \
	-DTARNIVEX_RUNTIME_DIR=$(SANDBOX)/run/tarnivex \
	-DTARNIVEX_TOOLS_ROOT=$(SANDBOX)/tools \
	-DTARNIVEX_PKCHECK=$(SANDBOX)/bin/pkcheck \
	-DTARNIVEX_IP=$(SANDBOX)/bin/ip \
	-DTARNIVEX_RESOLVECTL=$(SANDBOX)/bin/resolvectl \
	-DTARNIVEX_NFT=$(SANDBOX)/bin/nft

.PHONY: all deps build test test-plain bench run package format clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Every stage runs, even after one fails, one after another (each uses all
# the cores); a line per stage at the end says how each fared.
test: deps
	MAKE="$(MAKE)" scripts/run-stages fuzz-smoke test-asan test-tsan test-plain test-system

TEST_CONFIGURE := cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	-DTARNIVEX_BUILD_TESTS=ON -DTARNIVEX_WERROR=ON $(TEST_OVERRIDES)

test-plain: deps
	$(TEST_CONFIGURE)
	cmake --build $(TEST_DIR) -j $(JOBS)
	@# The shipped tree the `packaging` tests check, built here with all the
	@# build's parallelism rather than inside a test, where it would run
	@# alone; the test then finds it up to date.
	packaging/tests/check-packages tree cmake cpack $(CURDIR) $(abspath $(TEST_DIR))/packaging-tree
	rm -rf $(TEST_DIR)/tmp
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# Sanitizer trees: the test tree's settings, every target built with ASan and
# UBSan or with TSan, each tree with its own sandbox. The ASan run takes every
# suite but `packaging` (it checks a tree of its own with the shipped,
# unsanitized build; the plain tree runs it), the TSan run the service's
# suites labelled `concurrency` (its tree
# builds the service alone); the label expressions can be changed, e.g.
# TSAN_LABELS='^(vpnd|e2e)$$'.
ASAN_DIR := $(BUILD_DIR)/asan
TSAN_DIR := $(BUILD_DIR)/tsan
ASAN_LABELS ?= ^(vpnd|e2e|host|engine|client|devstack)$$
TSAN_LABELS ?= ^concurrency$$

.PHONY: test-asan test-tsan

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DTARNIVEX_BUILD_TESTS=ON -DTARNIVEX_WERROR=ON -DTARNIVEX_SANITIZE=address,undefined \
		$(subst $(SANDBOX),$(abspath $(ASAN_DIR))/sandbox,$(TEST_OVERRIDES))
	cmake --build $(ASAN_DIR) -j $(JOBS)
	rm -rf $(ASAN_DIR)/tmp
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS) -L '$(ASAN_LABELS)'

test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
		-DTARNIVEX_BUILD_TESTS=ON -DTARNIVEX_WERROR=ON -DTARNIVEX_SANITIZE=thread \
		-DTARNIVEX_BUILD_DESKTOP=OFF \
		$(subst $(SANDBOX),$(abspath $(TSAN_DIR))/sandbox,$(TEST_OVERRIDES))
	cmake --build $(TSAN_DIR) -j $(JOBS)
	rm -rf $(TSAN_DIR)/tmp
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS) -L '$(TSAN_LABELS)'

BENCH_DIR := $(BUILD_DIR)/bench
BENCH_SANDBOX := $(abspath $(BENCH_DIR))/sandbox

# Release build of the test tree plus the benchmarks; the tunnel benchmark
# needs root and skips with the reason elsewhere. The desktop ones start
# their own private X server (Xvfb); connect_bench starts the whole product
# (as `make run` does, under names of its own) and exits 77 when it cannot.
bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARNIVEX_BUILD_BENCH=ON -DTARNIVEX_BUILD_TESTS=ON \
		$(subst $(SANDBOX),$(BENCH_SANDBOX),$(TEST_OVERRIDES))
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/bin/vpnd_bench
	$(BENCH_DIR)/bin/engine_bench
	$(BENCH_DIR)/bin/vpnd_tunnel_bench
	$(BENCH_DIR)/bin/vpnd_soak
	$(BENCH_DIR)/bin/client_animation_bench
	$(BENCH_DIR)/bin/first_frame_bench
	$(BENCH_DIR)/bin/connect_bench || test $$? -eq 77

# The whole product on this machine (root): the `local` build against the
# provider stand-in, with the service's tools and runtime directory in a
# sandbox under the build tree. tarnivex-devrun starts and stops everything
# (README, "make run").
RUN_DIR := $(BUILD_DIR)/run
RUN_SANDBOX := $(abspath $(RUN_DIR))/sandbox
RUN_OPTIONS := \
	-DTARNIVEX_ENVIRONMENT=local \
	-DTARNIVEX_API_BASE_URL=http://127.0.0.1:8080 \
	-DTARNIVEX_RUNTIME_DIR=$(RUN_SANDBOX)/run/tarnivex \
	-DTARNIVEX_TOOLS_ROOT=$(RUN_SANDBOX)/tools \
	-DTARNIVEX_PKCHECK=$(RUN_SANDBOX)/bin/pkcheck \
	-DTARNIVEX_IP=/usr/sbin/ip \
	-DTARNIVEX_RESOLVECTL=$(RUN_SANDBOX)/bin/resolvectl \
	-DTARNIVEX_NFT=/usr/sbin/nft \
	-DTARNIVEX_BUILD_DEVRUN=ON

run: deps
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RUN_OPTIONS)
	cmake --build $(RUN_DIR) -j $(JOBS)
	$(RUN_DIR)/bin/tarnivex-devrun

# The Debian packages tarnivex-vpnd-<E> and tarnivex-desktop-<E> of the
# shipped build (README, "Packages"), into $(PACKAGE_DIR)/packages. The
# compiler and linker flags are the ones Debian builds its own packages
# with, all hardening included; CMake reads them only when it first
# configures the tree.
PACKAGE_DIR := $(BUILD_DIR)/package
PACKAGE_BUILDFLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get

PACKAGE_FLAGS := \
	CFLAGS="$$($(PACKAGE_BUILDFLAGS) CPPFLAGS) $$($(PACKAGE_BUILDFLAGS) CFLAGS)" \
	CXXFLAGS="$$($(PACKAGE_BUILDFLAGS) CPPFLAGS) $$($(PACKAGE_BUILDFLAGS) CXXFLAGS)" \
	LDFLAGS="$$($(PACKAGE_BUILDFLAGS) LDFLAGS)"

package: deps
	$(PACKAGE_FLAGS) cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target tarnivex_installable
	cd $(PACKAGE_DIR) && cpack -G DEB

# The installed product on a booted Debian 12 system (root): the `local`
# packages, built like `make package`, installed with apt-get into a system
# booted with systemd-nspawn from a root file system that
# scripts/system-lab-rootfs builds once into .deps/system-lab (a few
# minutes; again only when the packages' dependencies or the lab change).
# The lab's tests come from the plain test tree; they skip, saying why,
# where nspawn cannot run.
SYSTEM_DIR := $(BUILD_DIR)/system
SYSTEM_PACKAGE_DIR := $(SYSTEM_DIR)/package
SYSTEM_PACKAGES := $(abspath $(SYSTEM_PACKAGE_DIR))/packages
LAB_CACHE := .deps/system-lab

.PHONY: test-system
test-system: deps
	$(PACKAGE_FLAGS) cmake -S . -B $(SYSTEM_PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARNIVEX_ENVIRONMENT=local -DTARNIVEX_API_BASE_URL=http://127.0.0.1:8080
	cmake --build $(SYSTEM_PACKAGE_DIR) -j $(JOBS) --target tarnivex_installable
	rm -rf $(SYSTEM_PACKAGES)
	cd $(SYSTEM_PACKAGE_DIR) && cpack -G DEB > cpack.log
	$(TEST_CONFIGURE)
	cmake --build $(TEST_DIR) -j $(JOBS) --target system_lab_tests tarnivex-devstack tarnivex-gui-probe
	scripts/system-lab-rootfs $(LAB_CACHE) $(SYSTEM_PACKAGES)/*.deb > $(SYSTEM_DIR)/rootfs
	TARNIVEX_LAB_ROOTFS="$$(cat $(SYSTEM_DIR)/rootfs)" TARNIVEX_LAB_PACKAGES=$(SYSTEM_PACKAGES) \
	TARNIVEX_LAB_TOOLS=$(abspath $(TEST_DIR))/bin $(TEST_DIR)/bin/system_lab_tests

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.h.in')

clean:
	rm -rf $(BUILD_DIR)

# libFuzzer targets over the service's parsers, built with clang and the
# address and undefined behaviour sanitizers. `fuzz-smoke` is the short,
# fixed-seed run for CI; `fuzz` runs each target FUZZ_SECONDS with a scratch
# corpus under the build tree and prints executions per second.
FUZZ_DIR := $(BUILD_DIR)/fuzz
FUZZ_RUNNER := linux/tarnivex-vpnd/fuzz/run-fuzzers
FUZZ_SMOKE_RUNS ?= 20000
FUZZ_SECONDS ?= 300

.PHONY: fuzz-build fuzz-smoke fuzz

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARNIVEX_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz-smoke: fuzz-build
	$(FUZZ_RUNNER) smoke $(FUZZ_DIR) $(FUZZ_SMOKE_RUNS)

fuzz: fuzz-build
	$(FUZZ_RUNNER) long $(FUZZ_DIR) $(FUZZ_SECONDS)
