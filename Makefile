# The one place that knows how to build and check emberlink. Every target bootstraps first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CONFIGURE = $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
            -DPython3_EXECUTABLE=$(abspath $(PY))
FUZZ_SECONDS ?= 60
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all bootstrap build cpp-test wheel python-test dist dist-check test demo asan asan-python tsan fuzz bench clean

all: test

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	$(CONFIGURE) -B build/release -DCMAKE_BUILD_TYPE=Release -DEMBERLINK_TESTS=ON -DEMBERLINK_MODULE=OFF >/dev/null
	$(CMAKE) --build build/release -j $(JOBS)

cpp-test: build
	cd build/release && ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The wheel's own build folder persists under build/, so reinstalling is incremental; it is
# reinstalled only when one of its sources changed since. The stamp lives in the venv, so a
# new venv always gets the wheel.
WHEEL_STAMP := $(VENV)/.wheel-stamp
WHEEL_SOURCES = $(shell find src python stubs -type f -not -name '*.pyc' 2>/dev/null) CMakeLists.txt pyproject.toml

wheel: $(WHEEL_STAMP)

$(WHEEL_STAMP): $(WHEEL_SOURCES) | bootstrap
	@mkdir -p build
	@touch $@.next  # taken before the build, so a source edited during it is seen next time
	flock build/.wheel.lock $(PY) -m pip install -q --no-build-isolation --no-deps .
	@mv $@.next $@

python-test: wheel
	cd tests/python && ../../$(PY) -m pytest -q

# The wheel to hand out: libre2 and libfmt bundled by auditwheel, so it installs on machines
# without them. Shares the wheel build folder, so after `make wheel` only packing remains.
dist: bootstrap
	@mkdir -p build
	flock build/.wheel.lock scripts/build_dist.sh

dist-check: dist
	scripts/check_dist.sh

test: cpp-test python-test dist-check

# The sample job streamed to the emulator on a pseudo-terminal, with the summaries of both sides.
DEMO_JOB := build/demo/sample_job.nc

$(DEMO_JOB): scripts/make_sample_job.py | bootstrap
	@mkdir -p $(dir $@)
	$(PY) scripts/make_sample_job.py $@

demo: wheel $(DEMO_JOB)
	@scripts/demo.sh $(DEMO_JOB)

# One ASan+UBSan build serves the C++ tests and the module the Python tests load, so the engine is
# compiled with the sanitizers once.
ASAN_CONFIGURE = $(CONFIGURE) -B build/asan $(SANITIZE_FLAGS) -DEMBERLINK_TESTS=ON -DEMBERLINK_MODULE=ON -DEMBERLINK_SANITIZE=address >/dev/null

asan: bootstrap
	$(ASAN_CONFIGURE)
	$(CMAKE) --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

# The Python tests against a module built with ASan+UBSan. The interpreter is not instrumented,
# so the sanitizer runtime (and libstdc++, whose throw ASan intercepts) is preloaded; leak
# checking is off because the interpreter itself does not free everything at exit.
asan-python: bootstrap
	$(ASAN_CONFIGURE)
	$(CMAKE) --build build/asan -j $(JOBS) --target emberlink emberlink-grbl-emulator
	cd tests/python && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONPATH=$(abspath build/asan) ../../$(PY) -m pytest -q

tsan: bootstrap
	$(CONFIGURE) -B build/tsan $(SANITIZE_FLAGS) -DEMBERLINK_TESTS=ON -DEMBERLINK_MODULE=OFF -DEMBERLINK_SANITIZE=thread >/dev/null
	$(CMAKE) --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ../../$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

fuzz:
	@scripts/bootstrap.sh fuzz
	$(CONFIGURE) -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEMBERLINK_MODULE=OFF -DEMBERLINK_FUZZ=ON >/dev/null
	$(CMAKE) --build build/fuzz -j $(JOBS)
	scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

bench: bootstrap wheel
	$(CONFIGURE) -B build/bench -DCMAKE_BUILD_TYPE=Release -DEMBERLINK_MODULE=OFF -DEMBERLINK_BENCH=ON >/dev/null
	$(CMAKE) --build build/bench -j $(JOBS)
	scripts/run-benchmarks.sh build/bench $(PY)

clean:
	rm -rf build
