# Entry points; CMake does the building. See README.md.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 2
TSAN_BUILD ?= build-tsan
SOAK_BUILD ?= build-soak

# Suites at once. They mostly wait (on ticks, on a camera, on a browser), so more run at once
# than there are cores; under AddressSanitizer or an emulator they compute more, so fewer. Under
# ThreadSanitizer (no browser suites) they mostly wait.
CTEST_JOBS ?= 6
SAN_CTEST_JOBS ?= 4
TSAN_CTEST_JOBS ?= 6
CROSS_CTEST_JOBS ?= 3
CTEST = ctest --output-on-failure --no-tests=error

PORT ?= 8080
LENSES ?=
SCENE ?=
BENCH_SECONDS ?= 120
DEMO_CAMERA ?= $(BUILD)/demo-camera

.PHONY: all deps deps-demo build package check build-asan check-asan build-tsan check-tsan demo demo-build \
	headless bench soak format clean fuzz cross-deps sysroot cross check-cross fleet lenses autocal

all: build

# What a target needs, said before it is installed: deps-demo only what make demo (and make
# headless, make package) needs, deps the rest too (the test tools), for every other target.
deps:
	@.ci/install-deps all "make $(or $(MAKECMDGOALS),all)"

deps-demo:
	@.ci/install-deps demo "make $(or $(MAKECMDGOALS),demo)"

build: deps
	@.ci/configure $(BUILD)
	cmake --build $(BUILD)

# Every suite runs in a private network namespace of its own (vcam/netns-run).
check: build
	cd $(BUILD) && $(CTEST) -j$(CTEST_JOBS)

# AddressSanitizer and UndefinedBehaviorSanitizer, built with clang, and the libFuzzer harnesses
# (tests/fuzz/) in the same build: every part of the program carries the fuzzer's coverage, so
# the suites and the fuzzers share one compilation. The build-* targets only build, so that CI can
# compile one build while another's suites run.
SAN_OPTIONS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTANDEMLENS_SANITIZE=ON \
	-DTANDEMLENS_FUZZ=ON -DTANDEMLENS_BENCH=OFF
build-asan: deps
	@.ci/configure $(ASAN_BUILD) $(SAN_OPTIONS)
	cmake --build $(ASAN_BUILD) --target all fuzzers

# The browser suites check the pages here as in make check, without saving screenshots. The cases
# on the virtual camera's other lenses and scenes (label optics) run natively only: the default
# pair's and scene's cases take the same code through its paths here, and the others would add
# minutes of instrumented rendering and measuring.
check-asan: build-asan
	cd $(ASAN_BUILD) && TANDEMLENS_SCREENSHOTS=no $(CTEST) -j$(SAN_CTEST_JOBS) -LE optics

# Every harness for FUZZ_SECONDS each, FUZZ_JOBS at a time.
fuzz: build-asan
	tests/fuzz/run $(ASAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# ThreadSanitizer; GLib's mutexes are made visible to it by tsan/glib_tsan.cpp. Every suite but
# the browser's, which run natively and under ASan: the page scripts and Chromium do not change
# with it, and the GoogleTest suites drive the program's and the camera's threads through the
# settings interface, the status, the snapshots and the forwarding the pages use; and but the
# cases on the virtual camera's other lenses and scenes (label optics, tests/CMakeLists.txt), and
# the picture measurement's tables, pure functions on one thread (label nothreads). Every process
# of the suite (the program and vcam as children included) writes its reports to one folder,
# which must stay empty.
build-tsan: deps
	@.ci/configure $(TSAN_BUILD) -DTANDEMLENS_TSAN=ON -DTANDEMLENS_BENCH=OFF
	cmake --build $(TSAN_BUILD)

check-tsan: build-tsan
	rm -rf $(TSAN_BUILD)/tsan-reports && mkdir -p $(TSAN_BUILD)/tsan-reports
	cd $(TSAN_BUILD) && TANDEMLENS_SCREENSHOTS=no TSAN_OPTIONS="log_path=$(CURDIR)/$(TSAN_BUILD)/tsan-reports/report \
		suppressions=$(CURDIR)/tsan/suppressions.txt second_deadlock_stack=1" \
		$(CTEST) -j$(TSAN_CTEST_JOBS) -LE 'browser|optics|nothreads'
	@if [ -n "$$(ls $(TSAN_BUILD)/tsan-reports)" ]; then \
		cat $(TSAN_BUILD)/tsan-reports/*; echo "ThreadSanitizer reported the above"; exit 1; fi

# The application package, as a camera installs it: one file,
# $(BUILD)/tandemlens-VERSION-ARCH.tar.gz, with its checksum in the same name plus .sha256, and
# the same as a folder in $(BUILD)/package (made by the CMake target app-package, as for the
# suites). vcam install takes either.
package: deps-demo
	@.ci/configure $(BUILD)
	cmake --build $(BUILD) --target app-package

# Only what the demo needs, quietly: the program, vcam and the package (make check builds the
# tests, make bench the benchmarks; a build folder configured without GoogleTest or Google
# Benchmark installed has neither until they are). The build's output is in
# $(BUILD)/demo-build.log.
demo-build: deps-demo
	@.ci/configure $(BUILD)
	@echo "Building tandemlens, vcam and the package in $(BUILD) (log: $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) --target tandemlens vcam app-package >$(BUILD)/demo-build.log 2>&1 || \
		{ cat $(BUILD)/demo-build.log; exit 1; }

# A fresh virtual camera with the package installed; its page on http://127.0.0.1:$(PORT)/.
# LENSES=linear or LENSES=long-thermal starts it with another lens pair, SCENE=harbour or
# SCENE=yard with another scene in its pictures (vcam start --help).
# Nothing is deleted while a camera runs on that directory or the port is taken.
# vcam's own words name its flags; here they are make's variables.
demo: demo-build
	@out=$$($(BUILD)/vcam/vcam --state $(DEMO_CAMERA) check --port $(PORT) 2>&1) || { \
		printf '%s\n' "$$out" | sed -e 's/choose another with --port/make demo PORT=N uses another/' \
			-e 's/or give another state directory/or make demo DEMO_CAMERA=DIR uses another camera/' \
			-e 's/--port \([0-9]*\) is not a port/PORT=\1 is not a port/'; \
		exit 1; }; printf '%s\n' "$$out"
	@$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) install --fresh $(BUILD)/package
	@$(BUILD)/vcam/vcam --state $(DEMO_CAMERA) start --port $(PORT) $(if $(LENSES),--lenses $(LENSES)) \
		$(if $(SCENE),--scene $(SCENE))

# The same without a browser: a scripted sweep for 20 s, as a table and a summary.
headless: demo-build
	@$(BUILD)/vcam/vcam run --scenario sweep --duration 20 --package $(BUILD)/package \
		-- $(BUILD)/tandemlens

# Google Benchmark figures, an idle tick's cost of the program beside a bare libcurl client for
# BENCH_TICK_SECONDS and its split on one thread (BENCH_TICKS ticks per row), the settings
# interface under 50 clients for BENCH_DURATION seconds, then the program end to end beside the
# shell loop for BENCH_SECONDS (make bench BENCH_SECONDS=20 BENCH_DURATION=10 BENCH_TICKS=10
# BENCH_TICK_SECONDS=20 for a short run); the tick and the end-to-end part again against the
# simulated camera answering as a CGI does, and against lighttpd with the PTZ CGI
# (tests/lighttpd); figures in $(BUILD)/artifacts.
BENCH_DURATION ?= 60
BENCH_TICKS ?= 40
BENCH_TICK_SECONDS ?= 60
bench: build
	vcam/netns-run $(BUILD)/bench/bench_ptz
	$(BUILD)/bench/bench_scale
	vcam/netns-run $(BUILD)/bench/bench_tick --seconds $(BENCH_TICK_SECONDS)
	vcam/netns-run $(BUILD)/bench/bench_tick --seconds $(BENCH_TICK_SECONDS) --server vcam-cgi
	vcam/netns-run $(BUILD)/bench/bench_tick --seconds $(BENCH_TICK_SECONDS) --server lighttpd
	vcam/netns-run $(BUILD)/bench/bench_tick --split --ticks $(BENCH_TICKS) --server lighttpd
	vcam/netns-run $(BUILD)/bench/bench_stop
	vcam/netns-run $(BUILD)/bench/bench_http --duration=$(BENCH_DURATION)
	vcam/netns-run $(BUILD)/bench/bench_e2e --duration $(BENCH_SECONDS) \
		--program $(BUILD)/tandemlens --loop bench/shell-loop.sh --out $(BUILD)/artifacts
	vcam/netns-run $(BUILD)/bench/bench_e2e --duration $(BENCH_SECONDS) --server vcam-cgi \
		--program $(BUILD)/tandemlens --loop bench/shell-loop.sh --out $(BUILD)/artifacts
	vcam/netns-run $(BUILD)/bench/bench_e2e --duration $(BENCH_SECONDS) --server lighttpd \
		--program $(BUILD)/tandemlens --loop bench/shell-loop.sh --out $(BUILD)/artifacts

# The virtual camera's lens models under the program's mappings (window, calibration curves):
# the table of the largest field-of-view mismatch, and its plot in docs/lens-mismatch.svg.
lenses: deps
	@.ci/configure $(BUILD)
	cmake --build $(BUILD) --target bench_lenses
	$(BUILD)/bench/bench_lenses --svg docs/lens-mismatch.svg

# The automatic calibration, whole runs of the program on every lens pair and scene of the virtual
# camera (about 5 minutes): the table of what each achieves, and its plot in docs/autocal-mismatch.svg.
autocal: deps
	@.ci/configure $(BUILD)
	cmake --build $(BUILD) --target bench_autocal tandemlens
	vcam/netns-run $(BUILD)/bench/bench_autocal --svg docs/autocal-mismatch.svg

# N simulated cameras with their programs and one Prometheus: what each costs, what a scrape costs.
N ?= 50
FLEET_SECONDS ?= 30
fleet: build
	bench/fleet.sh $(BUILD) $(N) $(FLEET_SECONDS)

# 100,000 ticks of the program built with a 1 ms poll period: memory and descriptors as it goes.
# That program is built in a folder of its own, $(SOAK_BUILD); the figures join the others in
# $(BUILD)/artifacts.
soak: deps
	@.ci/configure $(SOAK_BUILD) -DTANDEMLENS_SOAK=ON -DTANDEMLENS_TESTS=OFF
	cmake --build $(SOAK_BUILD) --target bench_soak tandemlens-soak
	vcam/netns-run $(SOAK_BUILD)/bench/bench_soak --ticks 100000 \
		--program $(SOAK_BUILD)/bench/tandemlens-soak --out $(BUILD)/artifacts

# Cross builds for the camera's processors (ARCH=arm64 or armhf), in build-$(ARCH)/ against a
# sysroot of Debian's packages in build-sysroot-$(ARCH)/; the tests run under qemu.
ARCH ?= arm64
CROSS_BUILD ?= build-$(ARCH)
SYSROOT ?= build-sysroot-$(ARCH)

cross-deps: deps
	@.ci/install-cross-deps $(ARCH)

# A sysroot made before the scale measurement needed KISS FFT is made again.
sysroot: cross-deps
	@[ -f $(SYSROOT)/packages.txt ] && [ -f $(SYSROOT)/usr/include/kissfft/kiss_fft.h ] || \
		cmake/make-sysroot $(ARCH) $(SYSROOT)

# The stripped package, as it ships, in $(CROSS_BUILD)/tandemlens-VERSION-$(ARCH).tar.gz (with its
# .sha256) and in $(CROSS_BUILD)/package.
cross: sysroot
	@TANDEMLENS_SYSROOT=$(abspath $(SYSROOT)) .ci/configure $(CROSS_BUILD) \
		--toolchain cmake/toolchain-$(ARCH).cmake -DTANDEMLENS_BENCH=OFF
	cmake --build $(CROSS_BUILD) --target all app-package

# Under qemu, the suites labelled qemu: those whose subject is the program's (or the simulated
# camera's) code. Page scripts in Chromium, Prometheus and promtool run natively only (make check).
check-cross: cross
	cd $(CROSS_BUILD) && $(CTEST) -j$(CROSS_CTEST_JOBS) -L qemu

format:
	clang-format -i *.cpp *.h camera/*.cpp camera/*.h platform/*.cpp platform/*.h \
		vcam/*.cpp vcam/*.h vcam/cli/*.cpp vcam/cli/*.h tests/*.cpp tests/*.h \
		tests/harness/*.cpp tests/harness/*.h tests/fuzz/*.cpp bench/*.cpp bench/*.h tsan/*.cpp

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(SOAK_BUILD) build-arm64 build-armhf \
		build-sysroot-arm64 build-sysroot-armhf
