# The two commands of the README: `make demo` and `make test`; `make bench` prints the
# performance figures. The tests build in build/default (Debug) and build/asan; the demo, the
# packages, the installed program and the benchmarks use the optimised build in build/release.
.PHONY: all deps build release test test-default test-asan sweep demo bench lab fuzz fresh-root package package-test install clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: build

deps:
	@bash scripts/install-deps.sh

build/default/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset default

build/asan/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset asan

build/release/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset release

build: deps build/default/build.ninja
	cmake --build --preset default -j $(JOBS)

test-default: build
	ctest --preset default

test-asan: deps build/asan/build.ninja
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

test: test-default test-asan

# The whole fault sweep (a few minutes on 2 cores); make test runs a sample of it.
sweep: build
	ctest --preset sweep

release: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

demo: release
	@bash scripts/demo.sh build/release

bench: release
	@bash scripts/install-deps.sh bench
	@bash bench/run-bench.sh build/release
	@bash bench/bench-station.sh build/release

install: release
	cmake --install build/release

lab: build
	@bash scripts/install-deps.sh lab
	@bash tests/lab/run-lab.sh build/default

# Each fuzz target for FUZZ_SECONDS (default 180) with clang's libFuzzer; findings land in
# build/fuzz/findings and `make test` runs them from then on.
fuzz: deps
	@bash scripts/fuzz.sh

# The README's commands in a brand-new minimal Debian 12 root (slow; not part of `make test`).
fresh-root:
	@bash scripts/fresh-root.sh

# The packages' time stamps: the date of the last changelog entry, unless the caller sets one.
SOURCE_DATE_EPOCH ?= $(shell dpkg-parsechangelog -l packaging/debian/changelog -STimestamp 2>/dev/null || echo 0)

# The Debian packages, from the optimised build: build/release/qvupdater_*.deb and
# build/release/qvupdater-tools_*.deb.
package: deps build/release/build.ninja
	@bash scripts/install-deps.sh package
	cmake --build --preset release -j $(JOBS)
	cd build/release && SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) cpack -G DEB

# The packages installed, used and removed in a fresh Debian 12 root, and checked by lintian
# (a few minutes; not part of `make test`).
package-test: package
	@bash scripts/install-deps.sh package-test
	@SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) bash packaging/test-package.sh build/release

clean:
	rm -rf build
