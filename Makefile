# The two commands of the README: `make demo` and `make test`.
.PHONY: all deps build test test-default test-asan sweep demo lab package package-test clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: build

deps:
	@bash scripts/install-deps.sh

build/default/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset default

build/asan/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset asan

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

demo: build
	@bash scripts/demo.sh build/default

lab: build
	@bash tests/lab/run-lab.sh build/default

# The Debian packages, from the optimised build: build/release/qvupdater_*.deb and
# build/release/qvupdater-tools_*.deb.
build/release/build.ninja: CMakeLists.txt CMakePresets.json | deps
	cmake --preset release

package: deps build/release/build.ninja
	@bash scripts/install-deps.sh package
	cmake --build --preset release -j $(JOBS)
	cd build/release && cpack -G DEB

# The packages installed, used and removed in a fresh Debian 12 root, and checked by lintian
# (a few minutes; not part of `make test`).
package-test: package
	@bash scripts/install-deps.sh package-test
	@bash packaging/test-package.sh build/release

clean:
	rm -rf build
