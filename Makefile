# yoxser: `make run` runs the simulated modem session, `make test` builds and runs every test.
JOBS  ?= $(shell nproc)
CMAKE := cmake -G Ninja -Wno-dev
export YOXSIM_SEEDS ?= 3

.PHONY: deps build run test test-i386 test-asan test-tsan yield stress lowres bench timeline sys \
        package test-wine format format-check tidy clean fuzz fuzz-build fuzz-ci fuzz-coverage \
        fuzz-seeds

deps:
	@scripts/deps.sh

build/build.ninja: | deps
	$(CMAKE) -S . -B build

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

run: build
	build/tools/yoxsim

test: build
	ctest --test-dir build -j $(JOBS) --output-on-failure

build-i386/build.ninja: | deps
	$(CMAKE) -S . -B build-i386 -DYOX_M32=ON

test-i386: deps build-i386/build.ninja
	cmake --build build-i386 -j $(JOBS)
	YOXSIM_SEEDS=2 ctest --test-dir build-i386 -j $(JOBS) --output-on-failure

build-asan/build.ninja: | deps
	$(CMAKE) -S . -B build-asan -DYOX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	YOXSIM_SEEDS=1 ctest --test-dir build-asan -j $(JOBS) --output-on-failure

# ThreadSanitizer over the free-mode tests (real concurrency) and the free-mode stress of the
# driver. Deterministic mode hands one processor around, so it has nothing for TSan to see.
FREE_MODE_TESTS := FreeMode|RealConcurrency|FreeStress|UsbDeviceLocking|^Terminal\.
TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1
export TSAN_OPTIONS

build-tsan/build.ninja: | deps
	$(CMAKE) -S . -B build-tsan -DYOX_TSAN=ON

# Only the executables that hold free-mode tests: the stage stays a few CPU-minutes.
FREE_MODE_TARGETS := test_free_stress test_io test_kernel test_usb_bus test_win32 test_world test_yoxsim

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target $(FREE_MODE_TARGETS)
	YOXSIM_SEEDS=1 YOXSIM_STRESS_MS=3000 ctest --test-dir build-tsan -j $(JOBS) --output-on-failure -R '$(FREE_MODE_TESTS)'

# How many seeds each scheduling strategy needs to find the planted bugs of tests/yield.
YIELD_SEEDS ?= 1000
yield: build
	build/tests/yoxyield $(YIELD_SEEDS)

# Many seeds per test: races explored, not hoped away. Outside CI.
stress: build
	YOXSIM_SEEDS=200 ctest --test-dir build -j $(JOBS) --output-on-failure

# The driver's tests under low resources: allocations fail at 2 and 10 per mille, then every
# kind of call (threads, registry, devices, links too) at 10, 10 seeds each; no hang, leak or
# crash allowed, every failure a clean error. Outside CI.
lowres: build
	scripts/lowres.sh build
	LOWRES_RATES=10 LOWRES_SETTING=",sites=pool+irp+thread+registry+device+link" \
		scripts/lowres.sh build

# The figures printed, as CSV in build/bench/figures.csv, and charted in build/bench/figures.png.
bench: build
	build/bench/yoxbench --csv build/bench/figures.csv
	/usr/bin/python3 scripts/render_bench.py build/bench/figures.csv build/bench/figures.png

# The default session's timeline: the trace in build/session-trace.json, the picture the README
# shows in docs/session-timeline.png.
timeline: build
	build/tools/yoxsim --trace build/session-trace.json >/dev/null
	/usr/bin/python3 scripts/render_timeline.py build/session-trace.json docs/session-timeline.png

# Fuzzing with libFuzzer under clang, AddressSanitizer and UBSan: every target for FUZZ_SECONDS
# each, in parallel, one processor each (FUZZ_CPUS, default the processors allowed). Outside CI.
FUZZ_SECONDS ?= 180
FUZZ_RUNS    ?= 1500
FUZZ_CPUS    ?=
# -O1 with line tables: what fuzzing under AddressSanitizer wants, and quick to build in CI.
FUZZ_FLAGS := -O1 -gline-tables-only
build-fuzz/build.ninja: | deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-fuzz -DYOX_FUZZ=ON -DCMAKE_BUILD_TYPE=Fuzz \
	  -DCMAKE_C_FLAGS_FUZZ="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS_FUZZ="$(FUZZ_FLAGS)"

fuzz-build: deps build-fuzz/build.ninja
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	scripts/fuzz.sh --seconds $(FUZZ_SECONDS) $(if $(FUZZ_CPUS),--cpus "$(FUZZ_CPUS)")

# CI: a short fixed number of executions per target (the kept inputs replay in `make test`).
fuzz-ci: fuzz-build
	scripts/fuzz.sh --runs $(FUZZ_RUNS) $(if $(FUZZ_CPUS),--cpus "$(FUZZ_CPUS)")

# Rewrites the seed corpora in the tree from the device models and the request tables.
fuzz-seeds: build
	build/fuzz/fuzz_seeds fuzz/corpus

# The line coverage of driver/ reached by each target's inputs: the seeds, the regression
# inputs and what the campaigns added (build-fuzz/corpus), replayed under clang's coverage.
build-coverage/build.ninja: | deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B build-coverage -DYOX_COVERAGE=ON

fuzz-coverage: deps build-coverage/build.ninja
	cmake --build build-coverage -j $(JOBS)
	scripts/fuzz_coverage.sh build-coverage

build-sys/build.ninja: | deps
	$(CMAKE) -S . -B build-sys -DYOX_REAL_PLATFORM=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

sys: deps build-sys/build.ninja
	cmake --build build-sys -j $(JOBS)

# The driver package for Windows 2000/XP in dist/, checked by the package tests.
package: deps build/build.ninja
	@dir=$$(scripts/package.sh) && echo "package: $$dir" && \
	    cmake --build build -j $(JOBS) --target test_package && \
	    YOX_PACKAGE_DIR=$$dir build/tests/test_package --gtest_brief=1

# The real driver under Wine: installs Wine if missing, builds the images and the Win32 programs,
# runs them in a fresh prefix with the device models behind a bus driver of ours.
test-wine: deps
	wine/run_tests.sh

FORMAT_FILES = $(shell git ls-files '*.h' '*.hpp' '*.cpp' '*.c')

format:
	@clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format: clean"

tidy: build
	scripts/tidy.sh build

clean:
	rm -rf build build-i386 build-asan build-tsan build-sys build-wine build-pkg dist build-fuzz \
		build-coverage
