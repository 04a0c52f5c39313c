# The two commands of the project: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on a child, a browser or a timer, so the suite runs
# three to a core: on two cores the test phase took 534 s at -j 6 against 626 s at -j 4.
# The stress script runs it at the same three to a core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))

.PHONY: run test build deps test-deps compile

# What the programs need to build and run; `make test` adds what only the tests use (their
# packages and npm peers, the local VM's test kernel), so `make run` downloads none of it.
deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps test
	@scripts/install-test-peers $(BUILD)

# Configuring again each time lets the build see a test kernel fetched since the last one.
compile:
	@JOBS=$(JOBS) scripts/build-llama $(BUILD)
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build: deps
	@$(MAKE) --no-print-directory compile

# The client core in the foreground; DATA=<folder> passes -data, ARGS passes further flags.
run: build
	@$(BUILD)/client/tembramesh-core $(if $(DATA),-data $(DATA)) $(ARGS) || true

test: test-deps
	@$(MAKE) --no-print-directory compile
	@ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure
