# make run: install what is missing, build, start Kelvrin in build/run.
# make test: install what is missing, build, run every test (also under the sanitizers).
# make bench: the benchmarks, with where they stand against their floors.
# make deb: the Debian package, in $(BUILD).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= 2

.PHONY: deps build run test test-asan bench deb clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

run: build
	cd $(BUILD)/run && ../kelvrin

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure
	$(MAKE) test-asan

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELVRIN_SANITIZE=ON -DKELVRIN_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 ctest -j$(JOBS) --output-on-failure

bench: build
	$(BUILD)/kelvrin_bench

deb: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
