# Front door: `make demo` and `make test` install what is missing, build and run.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
# The sanitizer build uses the other supported compiler, so CI builds with both.
SAN_CXX    ?= clang++-14
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
PKG_BUILD  ?= build-package
DEMO_BUILD ?= build-demo
GENERATOR  := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS       ?= $(shell nproc)

.PHONY: all deps build test sanitize tsan fuzz demo bench bench-wan package check-package clean format

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Everything, tests included.
build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(SAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DSLP_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=$(SAN_CXX)

# The sanitizer runs use several I/O threads, whatever the default on the
# machine, so that they see the threads meet.
sanitize: deps $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 SLP_IO_THREADS=2 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLP_TSAN=ON \
	  -DCMAKE_CXX_COMPILER=$(SAN_CXX)

# The whole suite under ThreadSanitizer.
tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" SLP_IO_THREADS=4 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

$(FUZZ_BUILD)/CMakeCache.txt:
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSLP_FUZZ=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER=$(SAN_CXX)

# Every fuzz target for FUZZ_SECONDS each, over copies of its seeds; fails
# when one finds a crash, a leak or a time-out.
fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) fuzz/run.sh $(FUZZ_BUILD)

# slp between real tools and real servers on loopback: skopeo and
# docker-registry, git and git-http-backend, curl and wget and nginx, with
# the token revoked mid-transfer; against an https registry, then a plain
# http one (a few minutes).
.PHONY: interop
interop: deps
	@$(MAKE) --no-print-directory build
	tests/interop/run.sh $(BUILD)
	REGISTRY_SCHEME=http tests/interop/run.sh $(BUILD)

# Only what the demo needs: the packages that build slp, then slp and the
# emulator alone, in a tree of their own built at -Og. The demo is for
# trying slp, not for measuring it: -Og builds in half the time of -O2 -g,
# which is what `make build` and the package use.
demo:
	@scripts/install-deps.sh demo
	@[ -f $(DEMO_BUILD)/CMakeCache.txt ] || $(MAKE) --no-print-directory demo-configure
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target slp registry-emulator
	scripts/demo.sh $(DEMO_BUILD)

# A sub-make, so that GENERATOR sees the ninja that the demo's packages bring.
.PHONY: demo-configure
demo-configure:
	cmake -S . -B $(DEMO_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-Og -DNDEBUG" -DBUILD_TESTING=OFF

# slp against nginx, haproxy and the registry reached directly (nginx plays
# the registry), over plain HTTP and HTTPS, then the client micro-benchmark;
# the tables go to bench/results.md and bench/README.md, a summary to
# README.md (about 14 minutes; QUICK=1 checks the script in 2 and writes
# nothing).
bench: deps
	@$(MAKE) --no-print-directory build
	bench/run.sh $(BUILD)

# slp, nginx and going direct with the registry 25 and 50 ms away: two
# network namespaces joined by a delayed vde link (root; not in CI; about
# 5 minutes, QUICK=1 one round at 25 ms); the table goes to bench/wan-results.md.
bench-wan: deps
	@$(MAKE) --no-print-directory build
	bench/wan.sh $(BUILD)

# The Debian package of slp alone, in $(PKG_BUILD)/. Debian's hardening
# flags at -O2, as Debian builds and as the benchmarks measure (GCC 12 warns
# falsely at -O3); the binary is stripped, so no -g. Installing only slp
# does not need everything else built first.
PKG_CXXFLAGS = $(filter-out -g,$(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)) \
  $(shell dpkg-buildflags --get CPPFLAGS)
PKG_LDFLAGS = $(shell DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)

package: deps
	cmake -S . -B $(PKG_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DBUILD_TESTING=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
	  -DCMAKE_CXX_FLAGS="$(PKG_CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(PKG_LDFLAGS)"
	cmake --build $(PKG_BUILD) -j $(JOBS) --target slp
	rm -f $(PKG_BUILD)/slp_*.deb
	cd $(PKG_BUILD) && cpack -G DEB

# lintian, the unpacked binary, the manual page and the service files.
check-package: package
	scripts/check-package.sh $(PKG_BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(DEMO_BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(PKG_BUILD)
