# The user's door: `make demo` (or `make run` on a real device) and `make test`.
# Each installs the Debian packages it needs first, and is quick when
# everything is already installed and built.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

PACKAGES := cmake ninja-build g++ pkg-config libmodbus-dev libgtest-dev libgmock-dev \
            libcli11-dev nlohmann-json3-dev mbpoll

.PHONY: all deps configure build test run demo clean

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

clean:
	rm -rf $(BUILD_DIR)
