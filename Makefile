# corvane: build, test, demo. `make test` works on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
TIDY_BUILD ?= build-tidy
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
PREFIX     ?= /usr/local

DEB_PACKAGES := build-essential cmake pkg-config clang-14 libclang-rt-14-dev \
  libasio-dev libsodium-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libssl-dev \
  obfs4proxy golang-go golang-github-xtaci-kcp-dev curl openvpn iproute2 iputils-ping python3 tcpdump tor \
  clang-format-14 clang-tidy-14 ninja-build nftables microsocks dante-server tinyproxy openssl proxychains4

.PHONY: deps build build-asan test test-unit test-asan demo install clean bench fuzz tsan lint

# tor, Dante and tinyproxy are test peers only: where systemd runs, their
# services are masked before the packages go in, so installing them starts
# no system tor that would go online and no proxy that would listen.
PEER_SERVICES := tor.service tor@default.service danted.service tinyproxy.service

deps:
	@if dpkg -s $(DEB_PACKAGES) >/dev/null 2>&1; then echo "deps: all packages present"; else \
	  if [ -d /run/systemd/system ]; then $(SUDO) systemctl mask $(PEER_SERVICES); fi; \
	  $(SUDO) apt-get update && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $(DEB_PACKAGES); fi

$(BUILD)/build.ninja $(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer build uses clang 14, so every CI run also proves the tree
# builds with both compilers.
build-asan:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L unit

test: deps build build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L unit
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A page fetched with curl through corvane-client and a local obfs4proxy.
# It builds only the program, so a test or benchmark that does not compile
# cannot keep the demo from running.
demo: deps $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target corvane-client
	BUILD=$(BUILD) scripts/demo.sh

# Only the programs are built, so an install does not wait for the tests and
# benchmarks; they go in stripped (the debug information is some 30 of a
# RelWithDebInfo build's 33 MB). The example units name $(PREFIX)/bin.
PROGRAMS := corvane-client $(if $(wildcard src/cmd/server/CMakeLists.txt),corvane-server)
UNITS    := $(wildcard contrib/systemd/*.service)
UNITDIR  ?= $(PREFIX)/lib/systemd/system
install: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@for p in $(PROGRAMS); do \
	  echo "install -D -s -m 0755 $(BUILD)/$$p $(DESTDIR)$(PREFIX)/bin/$$p"; \
	  install -D -s -m 0755 $(BUILD)/$$p $(DESTDIR)$(PREFIX)/bin/$$p || exit 1; \
	done
	@for u in $(UNITS); do \
	  echo "install $$u -> $(DESTDIR)$(UNITDIR)/$$(basename $$u)"; \
	  install -d $(DESTDIR)$(UNITDIR) && \
	  sed 's|/usr/local/bin/|$(PREFIX)/bin/|g' $$u > $(DESTDIR)$(UNITDIR)/$$(basename $$u) && \
	  chmod 0644 $(DESTDIR)$(UNITDIR)/$$(basename $$u) || exit 1; \
	done

# The Google Benchmark cores, then corvane-client beside obfs4proxy's own
# client through one obfs4proxy server in alternating fresh processes, printed
# as one table (then the multi-bridge aggregate over N obfs4proxy servers, and
# hopping mode beside a direct UDP echo). Sizes come from BENCH_PAIRS,
# BENCH_BULK_MIB, BENCH_AGG_CONNS, BENCH_CONNECTS, BENCH_ECHOES, BENCH_IDLE,
# BENCH_BRIDGES, BENCH_BRIDGE_MIB, BENCH_HOP (0: no hopping table),
# BENCH_HOP_RATE, BENCH_HOP_DATAGRAMS, BENCH_HOP_PORTS; see bench/README.md.
bench: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target bench_programs
	@for b in $(BUILD)/bench/*/*_bench; do \
	  [ -x $$b ] || continue; \
	  case $$b in */whole_bench) ;; *) echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1;; esac; \
	done
	$(BUILD)/bench/whole/whole_bench

# Every fuzz target for FUZZ_SECONDS (default 60) from its seed corpus in
# fuzz/corpus/, with ASan and UBSan; fails on any crash, leak or sanitizer
# report. FUZZ_TARGETS picks a subset; see scripts/fuzz.sh.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) scripts/fuzz.sh

# The unit and interop tests under ThreadSanitizer (clang 14); any report
# fails its test. Under TSan an interrupt that lands on a thread waiting in
# std::future is held back until that thread makes an intercepted call, and
# libstdc++ waits in a raw futex, so a child may never see it: the tests that
# interrupt a child are left out here; the other two builds run them.
TSAN_SKIP := SignalContext.*:Process.InterruptEndsHoppingWithStatusZero
tsan: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON -DCORVANE_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && GTEST_FILTER='-$(TSAN_SKIP)' TSAN_OPTIONS='second_deadlock_stack=1 history_size=4' \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|interop'

# Includes against the layering of src/, then the layout of .clang-format and
# the checks of .clang-tidy (on src/, from the build's compile commands).
LINT_SOURCES = $(shell git ls-files 'src/*.h' 'src/*.cc' 'tests/*.h' 'tests/*.cc' 'bench/*.h' 'bench/*.cc' 'fuzz/*.h' 'fuzz/*.cc')
lint: deps
	scripts/check_includes.py
	@echo "clang-format-14 --dry-run -Werror (every tracked source)"; clang-format-14 --dry-run -Werror $(LINT_SOURCES)
	@# clang-tidy reads the compile commands of a clang build: a g++ one
	@# lacks the flags that let Asio's coroutines compile under clang.
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(TIDY_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCORVANE_BENCH=OFF >/dev/null
	@# run-clang-tidy exits 0 on warnings; any warning fails lint.
	run-clang-tidy-14 -p $(TIDY_BUILD) -j $(JOBS) -quiet '$(CURDIR)/src/' \
	  > $(TIDY_BUILD)/clang-tidy.txt 2>&1 || { cat $(TIDY_BUILD)/clang-tidy.txt; exit 1; }
	@if grep -q 'warning:' $(TIDY_BUILD)/clang-tidy.txt; then grep -A3 'warning:' $(TIDY_BUILD)/clang-tidy.txt; \
	  echo "clang-tidy: $$(grep -c 'warning:' $(TIDY_BUILD)/clang-tidy.txt) warning(s)"; exit 1; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TIDY_BUILD)
