# The two commands of the README: `make demo` and `make test`. Both install
# what is missing first, so a fresh Debian 12 machine needs nothing else.
BUILD    ?= build
WINBUILD ?= build-windows
SANBUILD ?= build-sanitize
DEVBUILD ?= build-dev
JOBS     ?= $(shell nproc)
CMAKE_FLAGS ?=

# The development configuration of the demo and the end-to-end tests: the
# programs talk to the reference server on this machine, cycle every few
# seconds and run installers signed with the development code-signing
# certificate (made by tools/dev-tls.sh in $(DEVBUILD)/dev-tls). Only the
# programs are built there.
DEV_TLS     = $(abspath $(DEVBUILD))/dev-tls
DEV_FLAGS   = -DTARNWALL_SERVER_ADDRESS=https://localhost:8443 -DTARNWALL_CYCLE_SECONDS=3 \
              -DTARNWALL_SIGNER_KEYS_FILE=$(DEV_TLS)/signer.sha256 \
              -DTARNWALL_BUILD_TESTS=OFF -DTARNWALL_BUILD_BENCH=OFF
DEV_TARGETS = tarnwall-service tarnwall-sc tarnwall-refserver tarnwall-sign tarnwall-panel tarnwall-panel-render

.PHONY: all deps build dev-build test demo sanitize windows-check bench clean format

# Quiet: no "Entering directory" lines from the build trees' own makes
# (passed on to them through MAKEFLAGS); each step that takes a while says
# first what it does.
MAKEFLAGS += --no-print-directory

all: build

deps:
	@tools/setup-deps.sh

build: deps
	@printf '\n== %s\n' "Building $(BUILD)/: every library, program, test and benchmark"
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	      -DTARNWALL_WINDOWS_BUILD_DIR=$(abspath $(WINBUILD)) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j$(JOBS)

# Every test: unit, integration, GUI offscreen, end to end, and the Windows
# cross build of platform/windows.
# Afterwards the figures and pictures of the Windows end-to-end tests: the
# protection gap of the self-update and of an upgrade with the panel open,
# the silent uninstaller's return time, and the panel's window under Wine
# beside the Linux panel's, in each language; then the Linux panel's
# Swedish lines (refusals, the quick stop, the stale line).
test: build dev-build windows-check
	@printf '\n== %s\n' "Running every test (ctest in $(BUILD)/)"
	cd $(BUILD) && { ctest --output-on-failure -j$(JOBS) --timeout 900; echo $$? >Testing/ctest-status; } | \
	  tee Testing/ctest-output.txt; \
	  $(CURDIR)/tools/skip-reasons.sh Testing/ctest-output.txt Testing/Temporary/LastTest.log; \
	  grep -h -E 'protection gap of the upgrade|uninstall returned after|^  (en|sv): Windows \(Wine\)|^      Linux |^  sv: Linux panel line ' \
	    Testing/Temporary/LastTest.log 2>/dev/null; \
	  exit "$$(cat Testing/ctest-status)"

dev-build: deps
	@printf '\n== %s\n' "Building $(DEVBUILD)/: the programs in the development configuration"
	tools/dev-tls.sh $(DEV_TLS) >/dev/null
	cmake -S . -B $(DEVBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_FLAGS) >/dev/null
	cmake --build $(DEVBUILD) -j$(JOBS) --target $(DEV_TARGETS)

# The Windows service cross-built whole with mingw-w64 (OpenSSL and
# cpp-httplib built from Debian's source packages, once per build tree), with
# the check programs that `make test` runs under Wine; then, in the
# development configuration, the service, the control panel (Qt built from
# Debian's source package once per machine, see cmake/MingwQt.cmake), the
# panel's check and the signed installer; and the next release's installer
# (the same sources, the version raised) for the upgrade test. The later
# trees reuse the first tree's libraries.
VERSION      := $(shell sed -n 's/^project.Tarnwall VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
NEXT_VERSION := $(shell echo $(VERSION) | awk -F. -v OFS=. '{ $$NF = $$NF + 1; print }')
WIN_FLAGS     = -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DTARNWALL_DEPS_JOBS=$(JOBS)
WIN_DEV_FLAGS = $(WIN_FLAGS) $(DEV_FLAGS) -DTARNWALL_MINGW_DEPS_DIR=$(abspath $(WINBUILD))/mingw-deps \
                -DTARNWALL_INSTALLER_SIGNING_CERT=$(DEV_TLS)/signer.pem -DTARNWALL_INSTALLER_SIGNING_KEY=$(DEV_TLS)/signer.key \
                -DTARNWALL_INSTALLER_TSA_CERT=$(DEV_TLS)/tsa.pem -DTARNWALL_INSTALLER_TSA_KEY=$(DEV_TLS)/tsa.key -DTARNWALL_BUILD_PANEL=ON
windows-check: deps
	@printf '\n== %s\n' "Cross-building $(WINBUILD)/ with mingw-w64 (the first time also OpenSSL and cpp-httplib from Debian's source packages: some minutes)"
	cmake -S . -B $(WINBUILD) $(WIN_FLAGS) -DTARNWALL_BUILD_PANEL=OFF -DTARNWALL_BUILD_BENCH=OFF >/dev/null
	cmake --build $(WINBUILD) -j$(JOBS)
	@printf '\n== %s\n' "Cross-building $(WINBUILD)-dev/: service, panel and signed installer in the development configuration (the first time also Qt: see above)"
	tools/dev-tls.sh $(DEV_TLS) >/dev/null
	cmake -S . -B $(WINBUILD)-dev $(WIN_DEV_FLAGS) -DTARNWALL_BUILD_TESTS=ON >/dev/null
	cmake --build $(WINBUILD)-dev -j$(JOBS) --target tarnwall-service tarnwall-sc tarnwall-panel panel_check tarnwall-setup
	@printf '\n== %s\n' "Cross-building $(WINBUILD)-next/: the next release's installer for the upgrade test"
	cmake -S . -B $(WINBUILD)-next $(WIN_DEV_FLAGS) -DTARNWALL_VERSION_OVERRIDE=$(NEXT_VERSION) >/dev/null
	cmake --build $(WINBUILD)-next -j$(JOBS) --target tarnwall-setup

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (clang),
# then the fuzz targets for a while each.
# Any report fails the run: UBSan does not recover, ASan and LSan stop at
# the first error. TARNWALL_FUZZ_SECONDS sets the time per fuzz target. The
# Windows checks are left out: they run cross-built programs under Wine, which
# no Linux sanitizer sees into (`make test` runs them).
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1 \
          UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
sanitize: deps
	@printf '\n== %s\n' "Building $(SANBUILD)/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer"
	CC=clang CXX=clang++ cmake -S . -B $(SANBUILD) -DCMAKE_BUILD_TYPE=Debug \
	      -DTARNWALL_SANITIZE=ON -DTARNWALL_BUILD_BENCH=OFF >/dev/null
	cmake --build $(SANBUILD) -j$(JOBS)
	@printf '\n== %s\n' "Running the suite under the sanitizers"
	cd $(SANBUILD) && $(SAN_ENV) ctest --output-on-failure -j$(JOBS) --timeout 1800 -LE windows
	@printf '\n== %s\n' "Fuzzing every target for $${TARNWALL_FUZZ_SECONDS:-60} s"
	$(SAN_ENV) tools/run-fuzzers.sh $(SANBUILD)

bench: build
	tools/run-benchmarks.sh $(BUILD)

demo: dev-build
	tools/demo.sh $(DEVBUILD)

# Formats every tracked C++ file with .clang-format.
format:
	@tools/format.sh

clean:
	rm -rf $(BUILD) $(WINBUILD) $(WINBUILD)-dev $(WINBUILD)-next $(SANBUILD) $(DEVBUILD)
