# Front door for people and CI. Everything builds into build/.
BUILD ?= build
JOBS ?= $(shell nproc)
# Compiler caches are shared between clones of the repository (CI builds a fresh one).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build test unit integration bench bench-server clean example serve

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

# The report service's load run (several minutes; not part of `make bench`).
bench-server: build
	/usr/bin/python3 bench/server/load.py --build $(abspath $(BUILD))

clean:
	rm -rf $(BUILD)

# Runs the example job under the profiler and says where the report went.
example: build
	bin/quillbeam run examples/etl_job.py

# A local report service on SQLite, with a fresh access key printed first.
SERVE_DATA ?= $(BUILD)/serve-data
SERVE_LISTEN ?= 127.0.0.1:8080
serve: build
	@scripts/serve-local $(abspath $(BUILD))/quillbeam-server $(SERVE_DATA) $(SERVE_LISTEN)
