# The two commands of the project: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on a child, a browser or a timer, so the suite runs
# two to a core; the stress script proves it steady at three.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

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
	@ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure
