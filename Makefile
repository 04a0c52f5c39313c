# The two commands of the project: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps

deps:
	@scripts/install-deps

build: deps
	@scripts/install-test-peers $(BUILD)
	@JOBS=$(JOBS) scripts/build-llama $(BUILD)
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The client core in the foreground; DATA=<folder> passes -data, ARGS passes further flags.
run: build
	@$(BUILD)/client/tembramesh-core $(if $(DATA),-data $(DATA)) $(ARGS) || true

test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
