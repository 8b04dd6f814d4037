# make run    install what is missing, build, start the service, open the browser
# make test   install what is missing, the checks, build, run every test (also under ASan+UBSan)
# make check  the checks alone: format of changed files, lock rules, headers alone
# make build  build only
# make package  a .deb of the normal build, in $(BUILD)/ (Debian/Ubuntu)
BUILD ?= build
ASAN_BUILD ?= build-asan
CHECK_BUILD ?= build-checks
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all run test build deps test-deps check build-asan test-asan test-main clean bench package

all: build

deps:
	@scripts/install-deps.sh build

test-deps:
	@scripts/install-deps.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/papertrim

# The checked build: sanitizers, and every warning an error.
ASAN_CONFIG = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPT_SANITIZE=address -DPT_WERROR=ON

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) $(CMAKE_FLAGS)

build-asan: test-deps $(ASAN_BUILD)/build.ninja
	@grep -qs '^PT_WERROR:BOOL=ON' $(ASAN_BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(ASAN_BUILD) $(ASAN_CONFIG) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Checks that build nothing (about a minute on two cores): the format of the
# changed files, then clang's lock analysis and every header alone (flags
# from a clang configuration in $(CHECK_BUILD)). They run before the tests,
# so that such a finding fails in a minute, not after the tests.
check: test-deps
	scripts/check-format.sh
	CHECK_BUILD=$(CHECK_BUILD) JOBS=$(JOBS) scripts/check-clang.sh

# Unit and integration tests under ASan+UBSan first, then every test of the
# normal build; the last lines are CTest's summary of the full run.
test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -L 'unit|integration' -j $(JOBS)

test-main: test-deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-deps
	$(MAKE) check
	$(MAKE) test-asan
	$(MAKE) test-main

# The package installs the programs of $(BUILD) (an optimised build; the
# binaries stripped) with the distribution's libraries as dependencies. On
# macOS there is nothing to package: say what to do instead, and succeed.
package:
ifeq ($(shell uname -s),Darwin)
	@echo "make package builds a Debian package (.deb); there is none for macOS."
	@echo "Install the libraries with Homebrew (the list is in the README),"
	@echo "then 'make build' and start ./$(BUILD)/papertrim."
else
	@scripts/install-deps.sh package
	@$(MAKE) --no-print-directory build
	@test -f $(BUILD)/CPackConfig.cmake || { \
	  echo "make package: $(BUILD) is a Debug or sanitized build; packages come from a Release or RelWithDebInfo build" >&2; \
	  exit 1; }
	cd $(BUILD) && cpack
endif

bench: build
	scripts/install-deps.sh bench
	bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CHECK_BUILD)
