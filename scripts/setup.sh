#!/usr/bin/env bash
# Installs what the build needs (only when missing), builds, then runs the proxy or the tests.
#   scripts/setup.sh run [tarnwick options]   build in Release and start on config/default.yaml
#   scripts/setup.sh test                     build under the sanitizers and run every test
#   scripts/setup.sh build                    only install and build the Release binary
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libnghttp2-dev libssl-dev libcurl4-openssl-dev
  libyaml-dev libicu-dev libfmt-dev libgtest-dev libbenchmark-dev rapidjson-dev ca-certificates
  curl nghttp2-client wrk nginx-light clang-16 libclang-rt-16-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # nginx is only a benchmark peer: keep its package from starting a system service.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi

jobs=$(nproc)
mode=${1:-run}
shift || true

case "$mode" in
  build|run)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
    cmake --build build/release -j "$jobs"
    if [[ $mode == run ]]; then
      exec build/release/tarnwick --config config/default.yaml "$@"
    fi
    ;;
  test)
    cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
      -DTARNWICK_WERROR=ON >/dev/null
    cmake --build build/test -j "$jobs"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 300
    # The Release binary and the benchmarks are held to warnings as errors too. The binary's own
    # allocation functions are left out under the sanitizers, so the end-to-end tests run once
    # more against the Release binary, where they are in.
    cmake -S . -B build/release-werror -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=ON \
      -DTARNWICK_BENCH=ON -DTARNWICK_WERROR=ON >/dev/null
    cmake --build build/release-werror -j "$jobs"
    ctest --test-dir build/release-werror --output-on-failure -j "$jobs" --timeout 300
    # The concurrency tests again under ThreadSanitizer: any data race fails the run.
    tsan_tests=(test_log test_net test_llm test_intent test_server test_faults)
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_TSAN=ON \
      -DTARNWICK_WERROR=ON >/dev/null
    cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
    for t in "${tsan_tests[@]}"; do
      echo "tsan: $t"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/$t --gtest_brief=1
    done
    # Every fuzz target for a short while, so they keep building and their seeds keep passing.
    FUZZ_JOBS=$jobs fuzz/run.sh "${FUZZ_SMOKE_SECONDS:-15}"
    ;;
  *)
    echo "usage: scripts/setup.sh run|test|build" >&2
    exit 2
    ;;
esac
