# Convenience driver around CMake + Ninja.
#   make run    build and start the interpreter
#   make test   build and run every test
#   make asan   build with sanitizers and run every test
JOBS ?= $(shell nproc)

.PHONY: all build run test asan clean deps

all: build

# Installs missing packages (cmake, ninja, g++, GoogleTest) on Debian.
deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)

run: build
	./build/quelm

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELM_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan
