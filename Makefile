# korvel: `make` builds, `make run` opens the program, `make test` runs every check and test.
# Both `run` and `test` first install whatever this machine lacks (scripts/setup).

BUILD      ?= build
TEST_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
A64_BUILD  ?= build/aarch64
JOBS       ?= $(shell nproc)
# Tests run two more at a time than there are processors: many of them (the page in a browser,
# the agents' door, the programs under Xvfb) spend much of their time waiting on another process.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) + 2 )))

.PHONY: all setup build run test lint format bench image clean

all: build

setup:
	bash scripts/setup

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

run: setup build
	./$(BUILD)/korvel

# The container image of the optimised korvel-server (scripts/image; podman, FROM scratch), reused
# when nothing in it changed.
image: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS) --target korvel-server korvel-console
	bash scripts/image $(BUILD)

# The layout and lint checks first (seconds), then the release build, then every test under
# AddressSanitizer and UBSan, then the threaded core, desktop-program and service tests under
# ThreadSanitizer. Both test builds treat compiler warnings as errors. The release build comes
# first for two uses: the container test makes its image from its korvel-server, and the page
# tests in the browser talk to its page host (a sanitizer build's frames are too slow for a
# browser beside them on a small machine; test_app covers the host under the sanitizers). Last,
# the vector kernels' tests cross-built for 64-bit Arm and run under qemu (scripts/aarch64; skipped
# with a message where the cross compiler or the arm64 libraries are missing).
test: setup
	bash scripts/lint
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF \
	  -DKORVEL_IMAGE_BUILD=$(abspath $(BUILD)) -DKORVEL_WEB_HOST=$(abspath $(BUILD))/korvel-page-host
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_TSAN=ON -DKORVEL_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)
	bash scripts/aarch64 $(A64_BUILD) $(JOBS)

lint: setup
	bash scripts/lint

# Lays out the C++ sources as .clang-format says (scripts/lint checks it).
format: setup
	bash scripts/format

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
