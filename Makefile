# Thin front over CMake. SAN=address,undefined or SAN=thread builds in its own folder.
MAKEFLAGS += --no-print-directory
SAN ?=
ifeq ($(SAN),)
BUILD ?= build
else
BUILD ?= build-$(subst $(comma),-,$(SAN))
endif
comma := ,
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all build test install clean format deps demo bench

all: build

deps:
	@tools/ensure-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DTARNIX_SANITIZE=$(SAN) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	$(BUILD)/tarnix demo

# Benchmarks build optimised in their own folder; each prints the machine's core count.
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BENCHMARKS=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build build-bench -j $(JOBS)
	@echo "cores: $$(nproc)   command: build-bench/bench/scan_bench"
	build-bench/bench/scan_bench

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

format: deps
	git ls-files -z -- '*.h' '*.c' '*.cpp' | xargs -0 clang-format -i

clean:
	rm -rf build build-*
