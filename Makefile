# The two commands of the README: `make demo` and `make test`; `make bench` prints the
# performance figures. The tests build in build/default (Debug) and build/asan; the demo, the
# package, the installed program and the benchmarks use the optimised build in build/release.
.PHONY: all deps build release test test-default test-asan demo bench package install lab clean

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

release: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

demo: release
	@bash scripts/demo.sh build/release

bench: release
	@bash bench/run-bench.sh build/release

package: release
	@if [ -f build/release/CPackConfig.cmake ]; then cd build/release && cpack; \
	else echo "package: this tree has no package configuration (CPack) yet; make install installs the build" >&2; exit 1; fi

install: release
	cmake --install build/release

lab: build
	@bash tests/lab/run-lab.sh build/default

clean:
	rm -rf build
