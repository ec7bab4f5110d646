# Entry points; CMake does the building. See README.md.
BUILD ?= build
ASAN_BUILD ?= build-asan

PORT ?= 8080
DEMO_CAMERA ?= $(BUILD)/demo-camera

.PHONY: all deps build package check check-asan demo demo-build headless bench format clean

all: build

deps:
	@.ci/install-deps

build: deps
	@.ci/configure $(BUILD)
	cmake --build $(BUILD)

# Every suite runs in a private network namespace of its own (vcam/netns-run).
check: build
	cd $(BUILD) && ctest --output-on-failure -j2

check-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DTANDEMLENS_SANITIZE=ON -DTANDEMLENS_BENCH=OFF
	cmake --build $(ASAN_BUILD)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j2

# The application package, as a camera installs it.
package: build
	rm -rf $(BUILD)/package
	cmake --install $(BUILD) --prefix $(BUILD)/package

# Only what the demo needs, quietly: the program, vcam and the package (make check builds the
# tests, make bench the benchmarks). The build's output is in $(BUILD)/demo-build.log.
demo-build: deps
	@.ci/configure $(BUILD)
	@echo "Building tandemlens and vcam in $(BUILD) (log: $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) --target tandemlens vcam >$(BUILD)/demo-build.log 2>&1 || \
		{ cat $(BUILD)/demo-build.log; exit 1; }
	@rm -rf $(BUILD)/package
	@cmake --install $(BUILD) --prefix $(BUILD)/package >/dev/null

# A fresh virtual camera with the package installed; its page on http://127.0.0.1:$(PORT)/.
# Nothing is deleted while a camera runs on that directory or the port is taken.
demo: demo-build
	@$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) check --port $(PORT)
	@rm -rf $(DEMO_CAMERA)
	@$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) install $(BUILD)/package
	@$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) start --port $(PORT)

# The same without a browser: a scripted sweep for 20 s, as a table and a summary.
headless: demo-build
	@$(BUILD)/vcam/vcam run --scenario sweep --duration 20 --package $(BUILD)/package \
		-- $(BUILD)/tandemlens

bench: build
	vcam/netns-run $(BUILD)/bench/bench_ptz

format:
	clang-format -i *.cpp *.h camera/*.cpp camera/*.h platform/*.cpp platform/*.h \
		vcam/*.cpp vcam/*.h tests/*.cpp tests/*.h bench/*.cpp

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
