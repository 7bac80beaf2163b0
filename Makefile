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

.PHONY: all build test test-threads install clean format deps demo bench
.PHONY: fuzz memcheck

all: build

# What a target needs is installed when missing (tools/ensure-deps.sh says which groups).
deps:
	@tools/ensure-deps.sh $(DEPS)
DEPS ?=
test test-threads: DEPS = test web
install: DEPS = web
bench: DEPS = bench
fuzz: DEPS = fuzz

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DTARNIX_SANITIZE=$(SAN) $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Only the tests that run more than one thread (label "threads"), and only what they need built:
# what the ThreadSanitizer run of CI does (make test-threads SAN=thread).
test-threads: deps $(BUILD)/CMakeCache.txt
	cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target thread_tests
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L threads

# Only what the demo runs is built, so a fresh machine gets there quickly.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tarnix_cli
	$(BUILD)/tarnix demo

# Benchmarks build at -O2 (RelWithDebInfo) in their own folder, apart from make test and CI.
# Each prints the machine's core count and its command. BENCH_SECONDS=n shortens every timed
# loop to n s (default 10 s a loop, 60 s of events: about 4 minutes in all). See
# docs/performance.md.
BENCH_DIR := build-bench
BENCH_DRIVERS := exchange_bench latency_bench cpu_bench event_bench web_rate_bench web_hostile
bench: deps
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNIX_BENCHMARKS=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target scan_bench $(BENCH_DRIVERS) gateway_idle_client
	@start=$$(date +%s); \
	echo "== line scan   cores: $$(nproc)   command: $(BENCH_DIR)/bench/scan_bench"; \
	$(BENCH_DIR)/bench/scan_bench || exit 1; \
	for driver in $(BENCH_DRIVERS); do \
	  BENCH_SECONDS=$(BENCH_SECONDS) $(BENCH_DIR)/bench/$$driver || exit 1; \
	done; \
	bench/gateway_idle.sh $(BENCH_DIR)/tarnix $(BENCH_DIR)/bench/gateway_idle_client || exit 1; \
	echo "make bench: $$(( $$(date +%s) - start )) s"

# Fuzz targets built with clang in their own folder; each runs FUZZ_SECONDS on a copy of its
# seed corpus and prints its executions, coverage and findings.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTARNIX_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_receive fuzz_framing fuzz_od
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# valgrind memcheck over the end-to-end tests and the serial test; any error fails.
memcheck: build
	@command -v valgrind >/dev/null || { echo "memcheck needs valgrind (apt-get install valgrind)"; exit 1; }
	@for t in $(BUILD)/tests/*e2e_test $(BUILD)/tests/serial_test; do \
	  echo "== valgrind $$t"; \
	  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --track-origins=yes \
	    --suppressions=tests/memcheck.supp -q $$t || exit 1; \
	done

# The soak, not part of CI: SOAK_SECONDS (default 600) of a mixed workload against the
# simulated module with faults injected at random moments, then its report; SOAK_SEED repeats
# a run (the seed is printed). See docs/reliability.md.
SOAK_SECONDS ?= 600
SOAK_SEED ?=
.PHONY: soak
soak: deps
	cmake -S . -B build-soak -DTARNIX_SOAK=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build build-soak -j $(JOBS) --target soak
	SOAK_SECONDS=$(SOAK_SECONDS) SOAK_SEED=$(SOAK_SEED) build-soak/soak/soak

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

format: deps
	git ls-files -z -- '*.h' '*.c' '*.cpp' | xargs -0 clang-format -i

clean:
	rm -rf build build-*
