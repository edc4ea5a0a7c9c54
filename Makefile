# Front door for people and CI. Everything builds into build/.
BUILD ?= build
JOBS ?= $(shell nproc)
# Compiler caches are shared between clones of the repository (CI builds a fresh one).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build test unit integration bench clean example

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None >/dev/null; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

integration: build
	QUILLBEAM_BUILD=$(abspath $(BUILD)) /usr/bin/python3 -m pytest -q tests/integration

test: unit integration

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	/usr/bin/python3 bench/run.py --build $(abspath $(BUILD))

clean:
	rm -rf $(BUILD)

# Runs the example job under the profiler and says where the report went.
example: build
	bin/quillbeam run examples/etl_job.py
