# Every target installs what is missing first, so a fresh Debian 12 machine
# needs nothing but these commands: building and running need only the build
# set; the tests, benchmarks, soak and fuzz runs add their peers, and the
# package its tools.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
ARGS ?=

.PHONY: deps deps-test deps-package build run test test-plain test-asan test-tsan fuzz soak bench install package clean

deps:
	./scripts/install-deps build

deps-test:
	./scripts/install-deps test

deps-package:
	./scripts/install-deps package

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIK_WERROR=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/src/plovik $(ARGS)

test-plain: deps-test build
	./tests/ctest-hermetic $(BUILD) --output-on-failure -j $(JOBS)

# The benchmark programs are left out: they measure nothing under the sanitizers.
test-asan: deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLOVIK_WERROR=ON -DPLOVIK_SANITIZE=ON -DPLOVIK_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./tests/ctest-hermetic $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The whole suite under ThreadSanitizer, for the KWin watcher's callback
# thread above all; a race ends the test (or the agent it runs) with an error.
test-tsan: deps-test
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLOVIK_WERROR=ON -DPLOVIK_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ./tests/ctest-hermetic $(TSAN_BUILD) --output-on-failure -j $(JOBS)

# The soak (a few minutes, not part of make test): memory and descriptors
# before and after 100 000 iterations of each X11 watcher and the report path.
soak: deps-test build
	./tests/soak/run $(BUILD)

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

# Every libFuzzer target for FUZZ_SECONDS, from its corpus in fuzz/corpus/.
fuzz: deps-test
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLOVIK_WERROR=ON -DPLOVIK_FUZZ=ON \
		-DPLOVIK_TESTS=OFF -DPLOVIK_BENCH=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./fuzz/run $(FUZZ_BUILD)

# The whole suite, then again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then a short run of every fuzz target.
test: test-plain test-asan
	$(MAKE) fuzz FUZZ_SECONDS=10

PREFIX ?= /usr/local
PACKAGE_BUILD ?= build-package

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package that installs under /usr (and /etc/xdg/autostart), its
# debug symbols in a -dbgsym package beside it, built with Debian's hardening
# (as every build here but the sanitizer and fuzzer ones) and checked by
# lintian, which also shows its informational and pedantic tags. The
# Maintainer field: -DPLOVIK_MAINTAINER="Name <address>" in PACKAGE_FLAGS.
PACKAGE_FLAGS ?=
package: deps-package
	cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
		-DPLOVIK_TESTS=OFF -DPLOVIK_BENCH=OFF $(PACKAGE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && rm -f *.deb *.ddeb && cpack -G DEB
	lintian --pedantic --fail-on error,warning $(PACKAGE_BUILD)/*.deb $(PACKAGE_BUILD)/*.ddeb

BENCH_BUILD ?= build-bench

# Release build, then one table of what an observation costs against the
# floor and a shell loop (a few minutes; asserts no timing).
bench: deps-test
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLOVIK_WERROR=ON -DPLOVIK_TESTS=OFF -DPLOVIK_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_programs
	./bench/run --build $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(PACKAGE_BUILD)
