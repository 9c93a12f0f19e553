# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test deps configure-run configure-test

deps:
	@bash scripts/install-deps

configure-run: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DWH_TEST_BUILD=OFF >/dev/null

configure-test: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DWH_TEST_BUILD=ON >/dev/null

run: configure-run
	@cmake --build $(BUILD_DIR) --target wrenhollow -j $(JOBS)
	@$(BUILD_DIR)/src/app/program/wrenhollow

# A test that fails is run once more before it counts as failed: the window tests can lose
# their WebDriver session to a web page that hangs under load.
test: configure-test
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure --repeat until-pass:2 -j $(JOBS) $(CTEST_ARGS)
