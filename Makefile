# Set-up, build, demo, tests and benchmarks. `make demo` and `make test`
# install whatever is missing first.
PYTHON ?= python3
APT_PACKAGES := g++ cmake pkg-config libtbb-dev robin-map-dev libopenblas-serial-dev libgtest-dev clang-format-16 clang-tidy-16
PY_PACKAGES := numpy scipy scikit-learn pytest hypothesis scikit-build-core ninja ruff
# Out-of-tree development builds (several may coexist): make dev BUILD_DIR=build/mine
BUILD_DIR ?= build/dev
CPP_BUILD_DIR ?= build/cpp
JOBS ?= $(shell nproc)

.PHONY: deps build demo lint test test-python test-other-pythons test-cpp test-sanitize test-tsan bench dev clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@$(PYTHON) -c "import numpy, scipy, sklearn, pytest, hypothesis, scikit_build_core" 2>/dev/null && \
	  $(PYTHON) -m ruff --version >/dev/null 2>&1 || \
	  $(PYTHON) -m pip install -q $(PY_PACKAGES)

# WERROR=1 turns compiler warnings into errors (make test sets it).
CMAKE_WERROR = $(if $(WERROR),-DVESK_WERROR=ON)

build: deps
	$(PYTHON) -m pip install --no-build-isolation -q $(if $(WERROR),-C cmake.define.VESK_WERROR=ON) .

demo: build
	$(PYTHON) examples/demo.py

test-cpp: deps
	cmake -S . -B $(CPP_BUILD_DIR) -G Ninja -DVESK_BUILD_EXTENSION=OFF -DVESK_BUILD_TESTS=ON $(CMAKE_WERROR) >/dev/null
	cmake --build $(CPP_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	cd tests/python && $(PYTHON) -m pytest -q -p no:cacheprovider .

# The Python suite on every other CPython from 3.10 to 3.13 on the machine.
test-other-pythons: deps
	JOBS=$(JOBS) CMAKE_ARGS="$(CMAKE_WERROR)" tests/other_pythons.sh $$(command -v $(PYTHON)) $(abspath build) $(PYTEST_ARGS)

# clang-format and clang-tidy (configurations at the top of the tree) over
# every C++ file, ruff over every Python file. clang-tidy reads the compile
# commands of a configured (not built) tree.
LINT_BUILD_DIR ?= build/lint
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/cpp/*.cpp')

lint: deps
	clang-format-16 --dry-run --Werror $(CXX_SOURCES)
	cmake -S . -B $(LINT_BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DVESK_BUILD_TESTS=ON >/dev/null
	git ls-files 'src/*.cpp' | xargs -P $(JOBS) -n 1 clang-tidy-16 -p $(LINT_BUILD_DIR) --quiet
	$(PYTHON) -m ruff check .

test: WERROR := 1
test: lint test-cpp test-python test-other-pythons test-sanitize

# AddressSanitizer and UndefinedBehaviorSanitizer: the extension and the C++
# tests built into one directory, then the C++ tests and the whole Python
# suite against it. CPython is not instrumented, so the ASan runtime is
# preloaded into the interpreter, with libstdc++ so that ASan finds the real
# __cxa_throw when it starts. CPython's own allocations outlive the process by
# design, so leak detection is on for the C++ tests only. Huge sizes must come
# back as MemoryError, hence allocator_may_return_null.
SAN_BUILD_DIR ?= build/sanitize
SAN_ASAN_OPTIONS := allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
SAN_UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
SAN_PRELOAD = $$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so.6)
# Fuzz examples per property in this run (the sanitized build is slower).
SAN_FUZZ_PROFILE ?= ci

test-sanitize: deps
	cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_WERROR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=address,undefined -DVESK_BUILD_TESTS=ON >/dev/null
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)
	ASAN_OPTIONS=$(SAN_ASAN_OPTIONS):detect_leaks=1 UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	  LSAN_OPTIONS=suppressions=$(abspath tests/sanitizers/lsan.supp) \
	  ctest --test-dir $(SAN_BUILD_DIR) --output-on-failure -j $(JOBS)
	cd tests/python && LD_PRELOAD="$(SAN_PRELOAD)" \
	  ASAN_OPTIONS=$(SAN_ASAN_OPTIONS):detect_leaks=0 UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	  VESK_FUZZ_PROFILE=$(SAN_FUZZ_PROFILE) PYTHONPATH=$(abspath $(SAN_BUILD_DIR)) \
	  $(PYTHON) -m pytest -q -p no:cacheprovider . $(PYTEST_ARGS)

# ThreadSanitizer on the C++ tests (not part of `make test`). TBB hands tasks
# over inside its uninstrumented library, where ThreadSanitizer cannot follow,
# so in this build the parallel loops run their items on plain threads (see
# threads.hpp); the kernels' sharing of inputs and outputs is what is checked.
TSAN_BUILD_DIR ?= build/tsan

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DVESK_BUILD_EXTENSION=OFF -DVESK_BUILD_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 \
	  ctest --test-dir $(TSAN_BUILD_DIR) --output-on-failure -j $(JOBS)

# Builds the extension into BUILD_DIR and runs the Python tests against it,
# without installing anything.
dev: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd tests/python && PYTHONPATH=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider . $(PYTEST_ARGS)

bench: build
	$(PYTHON) bench/run_all.py

clean:
	rm -rf build
