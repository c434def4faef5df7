# make run: install what is needed, build, start the client.
# make test: install what is needed, build with sanitizers, run every test (the format and layout
# checks among them).
# make tsan: the folders', the control API's and the engine's suites under ThreadSanitizer.
# make fuzz: build the fuzz targets and run each for TOLVO_FUZZ_SECONDS (600 by default).
BUILD ?= build
TEST_BUILD ?= build-test
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
TOLVO_FUZZ_SECONDS ?= 600

.PHONY: deps build run test tsan format-check layout-check fuzz bench clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tolvo-vpn

test: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_TESTS=ON -DTOLVO_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_TESTS=ON -DTOLVO_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_suites
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

format-check:
	scripts/check-format.sh

layout-check:
	python3 scripts/check-layout.py

fuzz: deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVO_TESTS=ON -DTOLVO_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS) --target tolvo_fuzz_build
	cd $(TEST_BUILD) && TOLVO_FUZZ_SECONDS=$(TOLVO_FUZZ_SECONDS) ctest --output-on-failure -L fuzz -j $(JOBS) \
	  --timeout $$(( $(TOLVO_FUZZ_SECONDS) + 300 ))

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(TSAN_BUILD) build-bench
