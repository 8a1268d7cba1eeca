# The user's door: `make demo` (or `make run` on a real device), `make
# package` and `make test`. Each installs the Debian packages it needs first,
# and only those, and is quick when everything is already installed and built.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests that run at once: most of them wait on a line, a broker or a child
# process rather than compute (the suite on 2 cores takes a third of the
# time with 6 at once), so more than the cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 4 )))

# What each target installs (scripts/install-deps.sh), and no more: an owner
# who runs `make demo` and `make package` gets neither the tests' browser nor
# their Prometheus. The programs' build:
BUILD_PACKAGES := cmake ninja-build g++ pkg-config libmodbus-dev libcli11-dev nlohmann-json3-dev \
                  libmosquitto-dev libtomlplusplus-dev libsystemd-dev libcpp-httplib-dev libsqlite3-dev
# The Debian package: dpkg-buildflags and dpkg-shlibdeps (dpkg-dev), file.
PACKAGE_PACKAGES := $(BUILD_PACKAGES) dpkg-dev file
# The demo shares the package's build, and runs a broker of its own.
DEMO_PACKAGES := $(PACKAGE_PACKAGES) mosquitto mosquitto-clients
# The tests: their frameworks and real peers (mbpoll and socat on the line,
# mosquitto, promtool, chromium, openssl), the unit's and the package's
# checks (systemd-analyze, man, lintian).
TEST_PACKAGES := $(DEMO_PACKAGES) libgtest-dev libgmock-dev mbpoll socat \
                 prometheus chromium chromium-driver python3-selenium systemd man-db openssl lintian
PACKAGES := $(TEST_PACKAGES)

.PHONY: all deps configure build test run demo install bench bench-http screenshot clean

all: build

deps:
	@scripts/install-deps.sh $(PACKAGES)

$(BUILD_DIR)/build.ninja: | deps
	scripts/configure-test-build.sh $(BUILD_DIR)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

run: demo-build
	cmake --build build-package -j $(JOBS) --target dtu-discover
	build-package/tools/dtu-discover/dtu-discover

# The README's picture of the plant page (doc/page.png), made by the browser
# test's own script against dtud on a simulated DTU.
screenshot: build
	/usr/bin/python3 tests/http/browser/plantPageTest.py --dtud $(BUILD_DIR)/tools/dtud/dtud \
	  --scripted-dtu $(BUILD_DIR)/tests/http/scripted-dtu --artefacts $(BUILD_DIR)/tests/http/artefacts \
	  --readme-shot doc/page.png

# The packages' build (`make package`): a release build under /usr with
# Debian's hardening flags, without the test suites, in a folder of its own;
# with ARCH (arm64, armhf) cross-built with Debian's toolchain against that
# architecture's libraries. $(PACKAGE_DIR)/hoymiles-dtu_<version>_<arch>.deb
# holds the programs and the service, libhoymiles-dev_... the library.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH ?= $(NATIVE_ARCH)
CROSS_TRIPLET_arm64 := aarch64-linux-gnu
CROSS_TRIPLET_armhf := arm-linux-gnueabihf
ifeq ($(ARCH),$(NATIVE_ARCH))
PACKAGE_DIR ?= build-package
else
PACKAGE_DIR ?= build-package-$(ARCH)
CROSS_TRIPLET := $(CROSS_TRIPLET_$(ARCH))
ifeq ($(CROSS_TRIPLET),)
$(error ARCH=$(ARCH): the cross build knows arm64 and armhf)
endif
# The cross compiler, and the target's own build of every library linked.
PACKAGE_PACKAGES += g++-$(CROSS_TRIPLET) $(addsuffix :$(ARCH),libmodbus-dev libmosquitto-dev \
                    libtomlplusplus-dev libsystemd-dev libcpp-httplib-dev libsqlite3-dev)
endif

.PHONY: package package-configure demo-build
package-configure:
	@scripts/install-deps.sh $(PACKAGE_PACKAGES)
	scripts/configure-package.sh $(PACKAGE_DIR) $(ARCH)

package: package-configure
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB
	@echo; echo "The packages:"; ls -1 $(PACKAGE_DIR)/*.deb
	@echo "Install the programs and the service with: sudo apt-get install ./$$(ls $(PACKAGE_DIR)/hoymiles-dtu_*.deb)"

# The same as the apt-get line that `make package` ends with.
install: package
	@scripts/install-package.sh $(PACKAGE_DIR)

# The arm64 package, cross-built and run under qemu-user (its dtu-sim,
# dtuctl and dtud against each other). `make test` runs it too once these
# packages are installed; they are not among the tests' own packages, since
# the cross build adds about two minutes on two cores.
ARM64_PACKAGES := $(PACKAGE_PACKAGES) qemu-user g++-aarch64-linux-gnu \
                  $(addsuffix :arm64,libmodbus-dev libmosquitto-dev libtomlplusplus-dev libsystemd-dev \
                  libcpp-httplib-dev libsqlite3-dev)

.PHONY: test-arm64
test-arm64:
	@scripts/install-deps.sh $(ARM64_PACKAGES)
	mkdir -p build-package-arm64.scratch
	bash tests/deploy/crossSmoke.sh $(CURDIR) $(CURDIR)/build-package-arm64 arm64 \
	  $$(command -v qemu-aarch64) $(CURDIR)/build-package-arm64.scratch
	rm -rf build-package-arm64.scratch
	@echo "The arm64 package runs under qemu-user: $$(ls build-package-arm64/hoymiles-dtu_*_arm64.deb)"

# A simulated DTU listed and limited by dtuctl; needs no hardware. Then dtud
# serves it over a private MQTT broker. Builds only what it runs, in the
# packages' build, so that `make package` then has little left to do.
demo-build:
	@scripts/install-deps.sh $(DEMO_PACKAGES)
	scripts/configure-package.sh build-package

demo: demo-build
	cmake --build build-package -j $(JOBS) --target demo_programs
	scripts/demo.sh build-package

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
# sanitized library links only into sanitized programs, and so is the arm64
# package's, a cross build of its own that no sanitizer sees.
SANITIZE_DIR ?= build-sanitize
# -Og: close to -O1 at run time, which the sanitizers want, and built in
# little more than half its time.
SANITIZE_FLAGS ?= -Og -g1

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(SANITIZE_FLAGS)" \
	  -DHOYMILES_WARNINGS_AS_ERRORS=ON -DHOYMILES_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(TEST_JOBS) -E '^(tools\.example|deploy\.arm64)\.'

# The object-model, line-session and soak tests of the plain build under valgrind; a
# memory error or a leak fails the test. The simulated DTU runs under it in
# every one of them. The simulator's own suite is left out: its clients wait
# 50 ms for a reply, which a simulator that valgrind runs one thread at a
# time, translating each new path on first use, does not always keep. The
# tools' tests run their programs as child processes, which valgrind does
# not follow.
VALGRIND_TESTS ?= ^(hoymiles|link|soak)\.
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
# By default the scenarios that once failed run first (--regressions).
SOAK_ARGS ?= --regressions --seconds 300 --faults all

soak: build
	$(BUILD_DIR)/tests/soak/hoymiles_soak $(SOAK_ARGS)

# The seeded soak of dtud: scenarios of faults, broker kills, command storms
# and signals against the real processes, for SOAK_SERVICE_SECONDS (a new
# seed each run; SOAK_SERVICE_ARGS="--seed N" replays one).
SOAK_SERVICE_SECONDS ?= 1800
SOAK_SERVICE_ARGS ?=

soak-service: build
	/usr/bin/python3 tests/soak/service/serviceSoak.py --dtud $(BUILD_DIR)/tools/dtud/dtud \
	  --dtu-sim $(BUILD_DIR)/tools/dtu-sim/dtu-sim --seconds $(SOAK_SERVICE_SECONDS) $(SOAK_SERVICE_ARGS)

# libFuzzer targets (fuzz/), built with clang, each run for FUZZ_SECONDS on a
# working corpus grown from the seeds in fuzz/corpus/.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_PACKAGES := clang libclang-rt-14-dev

fuzz: deps
	@scripts/install-deps.sh $(FUZZ_PACKAGES)
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DCMAKE_CXX_COMPILER=clang++ \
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
