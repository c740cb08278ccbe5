# make test  : bootstrap, build both targets, run every test (native, native under ASan+UBSan and
#              under TSan, fuzz smoke, Windows under Wine)
# make bench : build and run the benchmarks (native, and the camera end to end under Wine)
# make fuzz SECONDS=N : build the libFuzzer targets and run each for N seconds on all cores
JOBS ?= $(shell nproc)
.PHONY: all test bootstrap native asan tsan windows fuzz fuzz-build test-native test-asan test-tsan test-fuzz test-windows bench demo clean

all: native windows

bootstrap:
	@scripts/bootstrap.sh

native: bootstrap
	cmake --preset native >/dev/null
	cmake --build --preset native -j $(JOBS)

# The native tests again under the sanitizers: ASan+UBSan (gcc) and TSan (clang, which also checks
# the lock annotations).
asan: bootstrap
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

tsan: bootstrap
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

windows: bootstrap
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

SECONDS ?= 60

fuzz-build: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	scripts/fuzz-run.sh build/fuzz $(SECONDS)

test-native: native
	ctest --preset native -j $(JOBS)

test-asan: asan
	ctest --preset asan -j $(JOBS)

test-tsan: tsan
	ctest --preset tsan -j $(JOBS)

test-fuzz: fuzz-build
	scripts/fuzz-smoke.sh build/fuzz

test-windows: windows
	scripts/run-windows-tests.sh build/windows -j $(JOBS)

test: test-native test-asan test-tsan test-fuzz test-windows

bench: native windows
	scripts/bench.sh build/native
	scripts/bench.sh build/windows

demo: windows
	scripts/demo.sh build/windows

clean:
	rm -rf build
