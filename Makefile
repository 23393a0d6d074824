# Set-up, build, demo, tests and benchmarks. `make demo` and `make test`
# install whatever is missing first.
PYTHON ?= python3
APT_PACKAGES := g++ cmake pkg-config libtbb-dev robin-map-dev libopenblas-serial-dev libgtest-dev
PY_PACKAGES := numpy scipy scikit-learn pytest hypothesis scikit-build-core ninja
# Out-of-tree development builds (several may coexist): make dev BUILD_DIR=build/mine
BUILD_DIR ?= build/dev
CPP_BUILD_DIR ?= build/cpp
JOBS ?= $(shell nproc)

.PHONY: deps build demo test test-python test-cpp bench dev clean

deps:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@$(PYTHON) -c "import numpy, scipy, sklearn, pytest, hypothesis, scikit_build_core" 2>/dev/null || \
	  $(PYTHON) -m pip install -q $(PY_PACKAGES)

build: deps
	$(PYTHON) -m pip install --no-build-isolation -q .

demo: build
	$(PYTHON) examples/demo.py

test-cpp: deps
	cmake -S . -B $(CPP_BUILD_DIR) -G Ninja -DVESK_BUILD_EXTENSION=OFF -DVESK_BUILD_TESTS=ON >/dev/null
	cmake --build $(CPP_BUILD_DIR) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD_DIR) --output-on-failure -j $(JOBS)

test-python: build
	cd tests/python && $(PYTHON) -m pytest -q -p no:cacheprovider .

test: test-cpp test-python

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
