#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the suite, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short bounded run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== build and test"
scripts/build.sh
ctest --test-dir build --output-on-failure --parallel "$jobs"

echo "== sanitizers"
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DLUMORA_SANITIZE=ON -DLUMORA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs"

echo "== fuzz (short, bounded)"
CC=clang CXX=clang++ BUILD_DIR=build-fuzz scripts/build.sh -DLUMORA_FUZZ=ON -DLUMORA_TESTS=OFF -DLUMORA_BENCH=OFF
fuzz/run-short.sh build-fuzz/bin "${FUZZ_SECONDS:-30}"
echo "== all tests passed"
