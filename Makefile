# make run: install what is missing, build, start Kelvrin in build/run.
# make test: install what is missing, build, run every test (also under the sanitizers; the
# thread tests under ThreadSanitizer), then fuzz each libFuzzer target for a short time.
# make test-cluster: several machines (namespaces) on one folder shared over SFTP (sshfs).
# make bench: the benchmarks, with where they stand against their floors.
# make deb: the Debian packages kelvrind and kelvrin, in $(BUILD).
# make test-package: both packages installed and run on a minimal Debian 12 (mmdebstrap, chroot).
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS ?= 2

.PHONY: deps build run test test-asan test-tsan test-fuzz test-cluster test-package bench deb clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	cd $(BUILD)/run && ../kelvrin

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure
	$(MAKE) test-cluster
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-fuzz
	$(MAKE) test-package

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELVRIN_SANITIZE=ON -DKELVRIN_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest -j$(JOBS) --output-on-failure

# The tests where threads meet, under ThreadSanitizer; only what they need is built.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRIN_TSAN=ON -DKELVRIN_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target kelvrin_thread_tests kelvrin_core_tests
	cd $(TSAN_BUILD) && ctest -j$(JOBS) --output-on-failure

# The libFuzzer targets, built with clang in a directory of their own, each run for a short time.
test-fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(JOBS) $(FUZZ_SECONDS)

# The instance on each machine: kelvrind where it is built, else the window program offscreen.
test-cluster: build
	prog="$(CLUSTER_INSTANCE)"; [ -n "$$prog" ] || prog=$(BUILD)/kelvrind; [ -x "$$prog" ] || prog=$(BUILD)/kelvrin; \
	bash tests/cluster/run.sh "$$prog"

bench: build
	$(BUILD)/kelvrin_bench

deb: build
	cd $(BUILD) && cpack -G DEB

# The minimal tree is made once and kept in $(BUILD)/package-test; root is needed.
test-package: build
	bash tests/package/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
