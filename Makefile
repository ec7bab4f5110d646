# Entry points; CMake does the building. See README.md.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

PORT ?= 8080
BENCH_SECONDS ?= 120
DEMO_CAMERA ?= $(BUILD)/demo-camera

.PHONY: all deps build package check check-asan check-tsan demo headless bench soak format clean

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

# ThreadSanitizer; GLib's mutexes are made visible to it by tsan/glib_tsan.cpp. Every process
# of the suite (the program and vcam as children included) writes its reports to one folder,
# which must stay empty.
check-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DTANDEMLENS_TSAN=ON -DTANDEMLENS_BENCH=OFF
	cmake --build $(TSAN_BUILD)
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	cd $(TSAN_BUILD) && TSAN_OPTIONS="log_path=$(CURDIR)/$(TSAN_BUILD)/tsan-reports/report \
		suppressions=$(CURDIR)/tsan/suppressions.txt second_deadlock_stack=1" \
		ctest --output-on-failure -j2
	@if [ -n "$$(ls $(TSAN_BUILD)/tsan-reports)" ]; then \
		cat $(TSAN_BUILD)/tsan-reports/*; echo "ThreadSanitizer reported the above"; exit 1; fi

# The application package, as a camera installs it.
package: build
	rm -rf $(BUILD)/package
	cmake --install $(BUILD) --prefix $(BUILD)/package

# A fresh virtual camera with the package installed; its page on http://127.0.0.1:$(PORT)/.
demo: package
	rm -rf $(DEMO_CAMERA)
	$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) install $(BUILD)/package
	$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) start --port $(PORT)

# The same without a browser: a scripted sweep for 20 s, as a table and a summary.
headless: package
	$(BUILD)/vcam/vcam run --scenario sweep --duration 20 --package $(BUILD)/package \
		-- $(BUILD)/tandemlens

# Google Benchmark figures, then the program end to end beside the shell loop for
# BENCH_SECONDS (make bench BENCH_SECONDS=20 for a short run); figures in $(BUILD)/artifacts.
bench: build
	vcam/netns-run $(BUILD)/bench/bench_ptz
	vcam/netns-run $(BUILD)/bench/bench_stop
	vcam/netns-run $(BUILD)/bench/bench_e2e --duration $(BENCH_SECONDS) \
		--program $(BUILD)/tandemlens --loop bench/shell-loop.sh --out $(BUILD)/artifacts

# 100,000 ticks of the program built with a 1 ms poll period: memory and descriptors as it goes.
soak: deps
	cmake -S . -B $(BUILD) -G Ninja -DTANDEMLENS_SOAK=ON
	cmake --build $(BUILD)
	vcam/netns-run $(BUILD)/bench/bench_e2e --soak --ticks 100000 \
		--program $(BUILD)/bench/tandemlens-soak --out $(BUILD)/artifacts

format:
	clang-format -i *.cpp *.h camera/*.cpp camera/*.h platform/*.cpp platform/*.h \
		vcam/*.cpp vcam/*.h tests/*.cpp tests/*.h bench/*.cpp tsan/*.cpp

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
