# The two commands of the README: `make demo` and `make test`. Both install
# what is missing first, so a fresh Debian 12 machine needs nothing else.
BUILD    ?= build
WINBUILD ?= build-windows
SANBUILD ?= build-sanitize
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize windows-check bench clean

all: build

deps:
	@tools/setup-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

# Every test: unit, integration, GUI offscreen, end to end, and the Windows
# cross build of platform/windows.
test: build windows-check
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900

windows-check: deps
	cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	      -DCMAKE_BUILD_TYPE=Release -DTARNWALL_PLATFORM_ONLY=ON >/dev/null
	cmake --build $(WINBUILD) -j$(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# then the fuzz targets for a while each.
sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug \
	      -DTARNWALL_SANITIZE=ON -DTARNWALL_BUILD_BENCH=OFF >/dev/null
	cmake --build $(SANBUILD) -j$(JOBS)
	cd $(SANBUILD) && ctest --output-on-failure -j$(JOBS) --timeout 1800
	tools/run-fuzzers.sh $(SANBUILD)

bench: build
	tools/run-benchmarks.sh $(BUILD)

demo: build
	tools/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WINBUILD) $(SANBUILD)
