# Two commands do all the set-up on a fresh Debian 12 machine (as root or with sudo):
#   make run    install what is missing, build, start the application
#   make test   install what is missing, build, run every test headless
BUILD ?= build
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

test: test-deps configure
	cmake --build $(BUILD) -j $(JOBS)
	scripts/format-check.sh
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
