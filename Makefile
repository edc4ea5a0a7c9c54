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

# The integration tests whose programs run under the profiler run a second time on 3.12
# (frames, code objects and line tables of the 3.11+ kind); every other version runs the
# few jobs of test_versions.py in the first pass.
PYTHON312 ?= $(shell PYENV_VERSION=3.12.1 pyenv prefix 3.12.1 2>/dev/null)/bin/python3.12
INTERPRETER_BOUND_TESTS = $(addprefix tests/integration/,test_command_line.py test_configuration.py test_plain_behaviour.py \
	test_frames.py test_jobs.py test_memory_shapes.py test_memory_tracking.py test_multiprocess.py \
	test_startup.py test_stress.py test_symbols.py test_fork.py)

integration: build
	QUILLBEAM_BUILD=$(abspath $(BUILD)) /usr/bin/python3 -m pytest -q tests/integration
	@if [ -x "$(PYTHON312)" ]; then \
	  echo "integration: again on $(PYTHON312)"; \
	  QUILLBEAM_BUILD=$(abspath $(BUILD)) QUILLBEAM_PYTHON=$(PYTHON312) /usr/bin/python3 -m pytest -q $(INTERPRETER_BOUND_TESTS); \
	else \
	  echo "integration: CPython 3.12.1 not found (pyenv prefix 3.12.1): its pass is left out" >&2; \
	fi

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
