# yoxser: `make run` runs the simulated modem session, `make test` builds and runs every test.
JOBS  ?= $(shell nproc)
CMAKE := cmake -G Ninja -Wno-dev
export YOXSIM_SEEDS ?= 3

.PHONY: deps build run test test-i386 test-asan test-tsan yield stress bench sys test-wine format format-check tidy clean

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
FREE_MODE_TESTS := FreeMode|RealConcurrency|FreeStress|^Terminal\.
TSAN_OPTIONS ?= halt_on_error=1 second_deadlock_stack=1
export TSAN_OPTIONS

build-tsan/build.ninja: | deps
	$(CMAKE) -S . -B build-tsan -DYOX_TSAN=ON

# Only the executables that hold free-mode tests: the stage stays a few CPU-minutes.
FREE_MODE_TARGETS := test_free_stress test_kernel test_usb_bus test_win32 test_world test_yoxsim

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

bench: build
	build/bench/yoxbench

build-sys/build.ninja: | deps
	$(CMAKE) -S . -B build-sys -DYOX_REAL_PLATFORM=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake

sys: deps build-sys/build.ninja
	cmake --build build-sys -j $(JOBS)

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
	rm -rf build build-i386 build-asan build-tsan build-sys build-wine
