# Set-up for newcomers: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Developers compile quicker unoptimised; CI builds the optimised daemon
# (.ci/run passes BUILD_TYPE=RelWithDebInfo).
BUILD_TYPE ?= Debug
# Benchmarks always measure the optimised daemon, in a build of their own.
BENCH_BUILD ?= build-bench
# The whole tree and its tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, at -O1 with assertions on.
SAN_BUILD ?= build-asan
SANITIZE ?= address,undefined
# Line tables only (-g1) in the optimised and the sanitizer builds: enough for
# backtraces, perf and sanitizer reports, and a third quicker to compile than
# full debug information. The Debug build keeps full -g for a debugger.
OPT_FLAGS = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
SOURCES = $(shell git ls-files '*.h' '*.cpp' 2>/dev/null)

.PHONY: deps configure build run test bench format format-check lint fuzz-smoke clean san-configure \
	san-build san-test

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(OPT_FLAGS) >/dev/null
	@ln -sf $(BUILD)/compile_commands.json compile_commands.json

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the daemon on a local configuration and state directory under run/.
run: build
	@mkdir -p run/state
	@cd run && ../$(BUILD)/src/bin/corvanta-edge --config config.toml --state-dir state

format:
	@clang-format-14 -i $(SOURCES)

format-check:
	@clang-format-14 --dry-run --Werror $(SOURCES)

# GCC 12 coroutine traps (see runtime/asio.h).
lint:
	@python3 scripts/check-coawait.py

# `make test` has run the deps step already (DEPS_STEP= below).
DEPS_STEP = deps
san-configure: $(DEPS_STEP)
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DCORVANTA_SANITIZE=$(SANITIZE) >/dev/null

san-build: san-configure
	@cmake --build $(SAN_BUILD) -j $(JOBS)

# Tests against real peers (brokers, servers, the kernel) under a loaded
# machine: a failed test runs once more, and its first output stays in the log.
CTEST_ARGS = --output-on-failure -j $(JOBS) --timeout 300 --repeat until-pass:2

# Every test of the sanitizer build; any sanitizer report fails it.
san-test: san-build
	@bash scripts/sanitized-tests.sh $(SAN_BUILD) $(CTEST_ARGS)

test: deps format-check lint build
	@cd $(BUILD) && ctest $(CTEST_ARGS)
	@$(MAKE) --no-print-directory san-test DEPS_STEP=

# The daemon beside bare libmosquitto and gRPC on a broker of its own; prints a
# table and exits 0. Not part of `test`, which only builds it. Numbers of an
# unoptimised daemon would mislead, so this build ignores BUILD_TYPE.
bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(OPT_FLAGS) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target corvanta-bench
	@/usr/bin/python3 bench/run.py --build $(BENCH_BUILD)

# Each fuzz target for 20 s (FUZZ_SECONDS), built with clang in build-fuzz/.
fuzz-smoke: deps
	@bash scripts/fuzz-smoke.sh

clean:
	@rm -rf $(BUILD) $(SAN_BUILD) $(BENCH_BUILD)
