# The README's commands. `make` builds, `make demo` runs the map page against the
# simulated phone, `make test` runs every test (plain, ASan+UBSan, TSan, browser),
# `make package` makes the Debian package (Linux) or disk image (macOS).
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Sanitizer builds: lighter optimisation and debug info keep their build time down.
SAN_FLAGS ?= -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"

.PHONY: all build bootstrap check-tools demo test test-unit test-asan test-tsan test-browser bench fuzz package clean

all: build

bootstrap:
	@scripts/bootstrap

# Everything the tests reach for, checked in seconds before the long builds start.
check-tools: bootstrap
	@scripts/check-tools

# ./nimbret: the checkout's command, a link to the built program (which puts the
# checkout's .venv/bin first on PATH when started through a link).
build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@ln -sfn $(BUILD)/bin/nimbret nimbret

demo: build
	@scripts/demo $(BUILD)

test: check-tools test-unit test-asan test-tsan test-browser

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Sanitizer builds: every C++ test again. The window needs no sanitizer run of its
# own, so those builds leave it out. The ASan build is also the build macOS makes:
# the portable descriptor and spawn code, and on Linux clang with libc++ (which
# catches what libc++ lacks, like from_chars for double) with GoogleTest compiled
# from its sources against it; a Mac's compiler already is clang with libc++.
# Apple's sanitizer has no leak checker.
LIBCXX_CXX ?= clang++-16
LIBCXX_CC ?= clang-16
# On Linux the build also makes the libFuzzer targets (fuzz/), each run briefly as a
# test; Apple's clang has no libFuzzer.
LIBCXX_FLAGS = $(if $(filter Darwin,$(shell uname)),,-DCMAKE_C_COMPILER=$(LIBCXX_CC) -DCMAKE_CXX_COMPILER=$(LIBCXX_CXX) \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ -DQORL_GTEST_FROM_SOURCE=ON -DQORL_FUZZ=ON)
ASAN_CONFIGURE = cmake -S . -B $(BUILD)-asan -G Ninja -DQORL_SANITIZE=address -DQORL_WINDOW=OFF \
  -DQORL_PORTABLE_FALLBACKS=ON $(LIBCXX_FLAGS) $(SAN_FLAGS) >/dev/null
test-asan: bootstrap
	@$(ASAN_CONFIGURE)
	@cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=$$([ "$$(uname)" = Darwin ] && echo 0 || echo 1) \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE nosan

test-tsan: bootstrap
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DQORL_SANITIZE=thread -DQORL_WINDOW=OFF $(SAN_FLAGS) >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)" \
	  ctest --output-on-failure -j $(JOBS) -LE nosan

# On macOS the browser is Chrome or Chromium from /Applications (nothing puts one
# on PATH there); without either the browser tests are skipped, saying so.
test-browser: build
	@if [ "$$(uname)" = Darwin ] && [ -z "$${CHROMIUM:-}" ]; then \
	  for app in "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome" \
	             "/Applications/Chromium.app/Contents/MacOS/Chromium"; do \
	    if [ -x "$$app" ]; then CHROMIUM=$$app; export CHROMIUM; break; fi; \
	  done; \
	  if [ -z "$${CHROMIUM:-}" ]; then \
	    echo "test-browser: SKIPPED: no Google Chrome or Chromium in /Applications" \
	         "(brew install --cask google-chrome)"; exit 0; \
	  fi; \
	fi; \
	QORL_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1 tests/browser/

bench: build
	@scripts/bench $(BUILD)

# Every fuzz target for FUZZ_SECONDS (default 600) each, one after another, from the
# corpus the tests have grown; the executions each reached are in its last lines.
FUZZ_SECONDS ?= 600
fuzz: bootstrap
	@$(ASAN_CONFIGURE)
	@cmake --build $(BUILD)-asan -j $(JOBS) -t fuzz_targets
	@scripts/fuzz $(BUILD)-asan $(FUZZ_SECONDS)

package: build
	@cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan
