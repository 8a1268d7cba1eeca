# The user's door: `make demo` (or `make run` on a real device) and `make test`.
# Each installs the Debian packages it needs first, and is quick when
# everything is already installed and built.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PACKAGES := cmake ninja-build g++ pkg-config libmodbus-dev libgtest-dev libgmock-dev \
            libcli11-dev nlohmann-json3-dev mbpoll

.PHONY: all deps configure build test run demo bench clean

all: build

deps:
	@scripts/install-deps.sh $(PACKAGES)

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOYMILES_WARNINGS_AS_ERRORS=ON

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
	$(BUILD_DIR)/src/main/dtu-discover

# A simulated DTU listed and limited by dtuctl; needs no hardware.
demo: build
	scripts/demo.sh $(BUILD_DIR)

# Performance figures (bench/README.md): CPU work with Google Benchmark and
# wall time on a simulated line paced at 9600 baud, a few minutes in all.
# A build of its own, so that the test build keeps its options.
BENCH_DIR ?= build-bench
BENCH_PACKAGES := cmake ninja-build g++ pkg-config libmodbus-dev libbenchmark-dev

bench:
	@scripts/install-deps.sh $(BENCH_PACKAGES)
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOYMILES_WARNINGS_AS_ERRORS=ON \
	  -DHOYMILES_BUILD_BENCH=ON -DHOYMILES_BUILD_TESTS=OFF -DHOYMILES_BUILD_TOOLS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS) --target cpu_bench wire_bench
	mkdir -p bench/results
	$(BENCH_DIR)/bench/cpu_bench --benchmark_out=bench/results/cpu.json --benchmark_out_format=json
	$(BENCH_DIR)/bench/wire_bench --out bench/results/wire.json

clean:
	rm -rf $(BUILD_DIR)
