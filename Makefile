# The two commands of the README, and a few more for developers.
BUILD_RELEASE ?= build/release
BUILD_TEST    ?= build/test
JOBS          ?= $(shell nproc)

# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: run test crash-long test-tsdb-crash build-release build-test bench bench-cluster fuzz clean deps

deps:
	bash scripts/install-deps

build-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRI_BUILD_TESTS=OFF
	ninja -C $(BUILD_RELEASE)

run: build-release
	$(BUILD_RELEASE)/tavri-server

# The test build compiles the libraries as unity batches (cmake/tavri.cmake): they take a quarter to
# a third less CPU time.
build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Test -DTAVRI_BUILD_BENCH=OFF -DTAVRI_UNITY=ON
	ninja -C $(BUILD_TEST)

test: build-test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

# The crash tests with 200 kill-and-restart rounds each (slow; `make test` runs 20).
crash-long: build-test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) -C Long -L crash-long

# The time-series SIGKILL test with 200 rounds instead of the 20 of `make test`.
test-tsdb-crash: build-test
	cd $(BUILD_TEST) && TAVRI_TSDB_KILL_ROUNDS=200 ctest --output-on-failure -R e2e.test_tsdb_crash --timeout 3600

bench: build-release
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRI_BUILD_BENCH=ON
	ninja -C $(BUILD_RELEASE)
	bash scripts/run-bench $(BUILD_RELEASE)

# Replicated writes beside etcd 3.4 and one standalone node, then leader failover beside etcd
# (10 kills of each leader).
bench-cluster: build-release
	bash scripts/install-bench-deps
	BUILD=$(BUILD_RELEASE) bash bench/cluster_compare.sh
	TAVRI_SERVER_BIN=$(BUILD_RELEASE)/tavri-server /usr/bin/python3 bench/cluster_failover.py

fuzz: deps
	bash scripts/run-fuzz

clean:
	rm -rf build
