# korvel: `make` builds, `make run` opens the program, `make test` runs every test.
# Both `run` and `test` first install whatever this machine lacks (scripts/setup).

BUILD      ?= build
TEST_BUILD ?= build/asan
JOBS       ?= $(shell nproc)

.PHONY: all setup build run test bench clean

all: build

setup:
	bash scripts/setup

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

run: setup build
	./$(BUILD)/korvel

test: setup
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON -DKORVEL_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
