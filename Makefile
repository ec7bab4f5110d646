# Entry points; CMake does the building. See README.md.
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build check check-asan demo bench format clean

all: build

deps:
	@.ci/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD)

# Every suite runs in a private network namespace of its own (vcam/netns-run).
check: build
	cd $(BUILD) && ctest --output-on-failure -j2

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTANDEMLENS_SANITIZE=ON -DTANDEMLENS_BENCH=OFF
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j2

# The program on a virtual camera that sweeps the visual zoom; stops it after 20 s.
demo: build
	vcam/netns-run $(BUILD)/vcam/vcam run --scenario sweep --duration 20 -- $(BUILD)/tandemlens

bench: build
	vcam/netns-run $(BUILD)/bench/bench_ptz

format:
	clang-format -i *.cpp *.h camera/*.cpp camera/*.h platform/*.cpp platform/*.h \
		vcam/*.cpp vcam/*.h tests/*.cpp tests/*.h bench/*.cpp

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
