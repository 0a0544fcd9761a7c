# Set-up for newcomers: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# CI builds the optimised daemon; BUILD_TYPE=Debug compiles quicker.
BUILD_TYPE ?= RelWithDebInfo
SOURCES = $(shell git ls-files '*.h' '*.cpp' 2>/dev/null)

.PHONY: deps configure build run test bench format format-check lint fuzz-smoke clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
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

test: deps format-check lint build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The daemon beside bare libmosquitto and gRPC on a broker of its own; prints a
# table and exits 0. Not part of `test`, which only builds it.
bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target corvanta-bench
	@/usr/bin/python3 bench/run.py --build $(BUILD)

# Each fuzz target for 20 s (FUZZ_SECONDS), built with clang in build-fuzz/.
fuzz-smoke: deps
	@bash scripts/fuzz-smoke.sh

clean:
	@rm -rf $(BUILD)
