# Two commands do all the set-up on a fresh Debian 12 machine (as root or with sudo):
#   make run    install what is missing, build, start the application
#   make test   install what is missing, build, run every test headless
BUILD ?= build
ASAN_BUILD ?= build-asan
PRESET_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
WERROR ?= OFF
JOBS ?= $(shell nproc)

.PHONY: all deps test-deps configure build run test format-check clean

all: build

deps:
	@scripts/deps.sh

test-deps:
	@scripts/deps.sh --test

configure:
	cmake -S . -B $(BUILD) $(PRESET_FLAGS) -DWOVO_WERROR=$(WERROR)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/wovo

# The unit tests also run under AddressSanitizer + UndefinedBehaviorSanitizer, in their own tree
# (the asan preset); that tree builds the unit test program only.
test: test-deps configure
	cmake --build $(BUILD) -j $(JOBS)
	scripts/format-check.sh
	cmake --preset asan -B $(ASAN_BUILD) -DWOVO_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target wovo_unit_tests
	$(ASAN_BUILD)/tests/wovo_unit_tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
