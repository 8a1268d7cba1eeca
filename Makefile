# The user's door: `make demo` (or `make run` on a real device) and `make test`.
# Each installs the Debian packages it needs first, and is quick when
# everything is already installed and built.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests that run at once: most of them wait on a line, a broker or a child
# process rather than compute (the suite on 2 cores takes a third of the
# time with 6 at once), so more than the cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 4 )))

PACKAGES := cmake ninja-build g++ pkg-config libmodbus-dev libgtest-dev libgmock-dev \
            libcli11-dev nlohmann-json3-dev mbpoll socat \
            libmosquitto-dev mosquitto mosquitto-clients libtomlplusplus-dev libsystemd-dev
PACKAGES += libcpp-httplib-dev prometheus chromium chromium-driver python3-selenium

.PHONY: all deps configure build test run demo bench bench-http screenshot clean

all: build

# The unit's checks (systemd-analyze, man) and the package (dpkg-shlibdeps, file).
PACKAGES += systemd man-db dpkg-dev file

deps:
	@scripts/install-deps.sh $(PACKAGES)

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOYMILES_WARNINGS_AS_ERRORS=ON

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

run: build
	$(BUILD_DIR)/src/main/dtu-discover

# The README's picture of the plant page (docs/page.png), made by the browser
# test's own script against dtud on a simulated DTU.
screenshot: build
	/usr/bin/python3 tests/http/browser/plantPageTest.py --dtud $(BUILD_DIR)/tools/dtud/dtud \
	  --scripted-dtu $(BUILD_DIR)/tests/http/scripted-dtu --artefacts $(BUILD_DIR)/tests/http/artefacts \
	  --readme-shot docs/page.png

# A simulated DTU listed and limited by dtuctl; needs no hardware.
# Then dtud serves it over a private MQTT broker. Builds only what it runs.
demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo_programs
	scripts/demo.sh $(BUILD_DIR)

# The Debian package (CPack), from a build of its own without the test
# suites: $(PACKAGE_DIR)/hoymiles-dtu_<version>_<arch>.deb.
PACKAGE_DIR ?= build-package

.PHONY: package
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOYMILES_WARNINGS_AS_ERRORS=ON \
	  -DHOYMILES_BUILD_TESTS=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB
	@ls $(PACKAGE_DIR)/*.deb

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
	$(MAKE) bench-http

# dtud's HTTP side: CPU per /metrics and /api/plant request under wrk's load,
# and 100 event-stream clients at a 10 s refresh interval (about 75 s). A
# build of its own, since it needs the service and the tools' packages.
HTTP_BENCH_DIR ?= build-bench-http

bench-http: deps
	@scripts/install-deps.sh wrk libbenchmark-dev
	cmake -S . -B $(HTTP_BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOYMILES_WARNINGS_AS_ERRORS=ON \
	  -DHOYMILES_BUILD_BENCH=ON -DHOYMILES_BUILD_TESTS=OFF
	cmake --build $(HTTP_BENCH_DIR) -j $(JOBS) --target http_bench
	mkdir -p bench/results
	$(HTTP_BENCH_DIR)/bench/http_bench --out bench/results/http.json

# Checks beyond `make test`: memory checkers, the long fault soak and the
# fuzzers. Each builds in a folder of its own, so the test build keeps its
# options.
.PHONY: test-sanitize test-valgrind soak soak-service fuzz

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer:
# any report fails its test. The installed-package test is left out, since a
# sanitized library links only into sanitized programs.
SANITIZE_DIR ?= build-sanitize

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DHOYMILES_WARNINGS_AS_ERRORS=ON -DHOYMILES_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(TEST_JOBS) -E '^tools\.example\.'

# The object-model and soak tests of the plain build under valgrind; a
# memory error or a leak fails the test. The simulated DTU runs under it in
# every one of them. The simulator's own suite is left out: its clients wait
# 50 ms for a reply, which a simulator that valgrind runs one thread at a
# time, translating each new path on first use, does not always keep. The
# tools' tests run their programs as child processes, which valgrind does
# not follow.
VALGRIND_TESTS ?= ^(hoymiles|soak)\.
VALGRIND_OPTIONS ?= --error-exitcode=1 --leak-check=full

# One test a core: valgrind runs a program's threads one at a time on one
# core, and the simulator's thread must still answer within the tests'
# time-outs, so the tests must not wait for a core as well.
VALGRIND_JOBS ?= $(JOBS)

test-valgrind: build
	@scripts/install-deps.sh valgrind
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(VALGRIND_JOBS) -R '$(VALGRIND_TESTS)' -E 'dtu-discover' \
	  -T memcheck --overwrite MemoryCheckCommand=$$(command -v valgrind) \
	  --overwrite "MemoryCheckCommandOptions=$(VALGRIND_OPTIONS)"

# dtud's TLS test makes its certificates with openssl.
PACKAGES += openssl

# dtud's MQTT side: the CPU of publishing a 100-port refresh, and dtud's CPU
# and memory serving a 100-port plant on a line paced at 9600 baud for
# DTUD_BENCH_MINUTES. A build of its own, since it needs the service's packages.
DTUD_BENCH_DIR ?= build-bench-dtud
DTUD_BENCH_MINUTES ?= 2

.PHONY: bench-dtud
bench: bench-dtud
bench-dtud: deps
	@scripts/install-deps.sh libbenchmark-dev
	cmake -S . -B $(DTUD_BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOYMILES_WARNINGS_AS_ERRORS=ON \
	  -DHOYMILES_BUILD_BENCH=ON -DHOYMILES_BUILD_TESTS=OFF
	cmake --build $(DTUD_BENCH_DIR) -j $(JOBS) --target dtud_bench
	mkdir -p bench/results
	$(DTUD_BENCH_DIR)/bench/dtud_bench --minutes $(DTUD_BENCH_MINUTES) --out bench/results/dtud.json

# dtud's resident memory over a long run under each kind of the soak's load
# (bench/dtudMemory.py, the loads side by side; not part of `make bench`, it
# takes MEMORY_MINUTES): one CSV of samples per load in bench/results/.
MEMORY_MINUTES ?= 12
MEMORY_LOADS ?= idle commands http events broker all

.PHONY: bench-memory
bench-memory: build
	mkdir -p bench/results
	pids=; for load in $(MEMORY_LOADS); do \
	  /usr/bin/python3 bench/dtudMemory.py --dtud $(BUILD_DIR)/tools/dtud/dtud \
	    --dtu-sim $(BUILD_DIR)/tools/dtu-sim/dtu-sim --load $$load --minutes $(MEMORY_MINUTES) \
	    --out bench/results/memory-$$load.csv & pids="$$pids $$!"; \
	done; status=0; for pid in $$pids; do wait $$pid || status=1; done; exit $$status

# The fault soak for longer than ctest runs it: `make soak SOAK_ARGS="--seed 7
# --scenarios 5000"`. Without a seed it draws one; the summary line names it.
SOAK_ARGS ?= --seconds 300 --faults all

soak: build
	$(BUILD_DIR)/tests/soak/hoymiles_soak $(SOAK_ARGS)

# The seeded soak of dtud: scenarios of faults, broker kills, command storms
# and signals against the real processes, for SOAK_SERVICE_SECONDS (a new
# seed each run; SOAK_SERVICE_ARGS="--seed N" replays one).
SOAK_SERVICE_SECONDS ?= 1800
SOAK_SERVICE_ARGS ?=

soak-service: build
	/usr/bin/python3 tests/serviceSoak/serviceSoak.py --dtud $(BUILD_DIR)/tools/dtud/dtud \
	  --dtu-sim $(BUILD_DIR)/tools/dtu-sim/dtu-sim --seconds $(SOAK_SERVICE_SECONDS) $(SOAK_SERVICE_ARGS)

# libFuzzer targets (fuzz/), built with clang, each run for FUZZ_SECONDS on a
# working corpus grown from the seeds in fuzz/corpus/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES := clang libclang-rt-14-dev

fuzz: deps
	@scripts/install-deps.sh $(FUZZ_PACKAGES)
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DHOYMILES_WARNINGS_AS_ERRORS=ON -DHOYMILES_BUILD_FUZZERS=ON -DHOYMILES_BUILD_TESTS=OFF \
	  -DHOYMILES_BUILD_TOOLS=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)

# Plant power control through dtud in closed loop: dtu-sim with its house and
# grid meter, a private mosquitto broker and dtud, as real processes, every
# scenario beside the others (bench/README.md). The steady-load runs take
# CONTROL_BENCH_MINUTES of real time (an hour), since dtud's limit-write rule
# is in real time; the others are done within about 25 minutes.
CONTROL_BENCH_MINUTES ?= 60

.PHONY: bench-control
bench-control: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target dtud dtu-sim
	sh bench/controlLoop/run.sh $(BUILD_DIR) bench/results $(CONTROL_BENCH_MINUTES)
