# Entry points for a newcomer; see README.md.
#   make test   install missing build packages (as root), configure, build, run every test
#   make demo   build only what the main job runs (zu-demo, the programs it starts and the
#               plug-ins they load), then run it: a VM's writes replicated end to end
#               (DEMO_ARGS=--help)
#   make asan   the tests again under AddressSanitizer and UndefinedBehaviorSanitizer, leaks
#               of the test programs and of their children checked, then a short main job
#   make tsan   the tests again under ThreadSanitizer (TSAN_TESTS=regex: only those)
#   make i386   the i386 deliverables (common, filter, provider) and their tests
#   make fuzz   the libFuzzer targets (clang), each run FUZZ_SECONDS (default 20)

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
DEMO_ARGS ?=
TSAN_TESTS ?=
FUZZ_SECONDS ?= 20
# What the sanitizer builds run with; child programs inherit it.  A report
# fails the process that makes it.  tests/tsan.supp says why each of its
# entries is not a race.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp"

.PHONY: all configure deps test demo asan tsan i386 fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

deps:
	@scripts/install-deps.sh

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

asan: deps
	cmake -S . -B $(BUILD)-asan -DZU_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300
	$(ASAN_ENV) $(BUILD)-asan/bin/zu-demo --disk-size 64m --seconds 3

tsan: deps
	cmake -S . -B $(BUILD)-tsan -DZU_SANITIZE=thread -DZU_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 300 \
	  $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)')

i386: deps
	@scripts/install-deps.sh i386
	cmake -S . -B $(BUILD)-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake $(CMAKE_FLAGS)
	cmake --build $(BUILD)-i386 -j $(JOBS)
	cd $(BUILD)-i386 && ctest --output-on-failure -j $(JOBS) --timeout 300

fuzz: deps
	@scripts/install-deps.sh fuzz
	cmake -S . -B $(BUILD)-fuzz -DZU_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target zu_fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzz.sh $(BUILD)-fuzz

# zu-demo's target depends on every program and plug-in a run starts or loads
# (host/CMakeLists.txt), and on nothing of the tests or benchmarks.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zu-demo
	$(BUILD)/bin/zu-demo $(DEMO_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-i386 $(BUILD)-fuzz
