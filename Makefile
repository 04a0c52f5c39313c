# The two commands of the project: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps

deps:
	@scripts/install-deps

build: deps
	@scripts/install-test-peers $(BUILD)
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/garnock/garnock || true

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
