#!/bin/bash
# Builds both builds and runs every test: the host unit tests (plain, with
# AddressSanitizer and UndefinedBehaviorSanitizer, with ThreadSanitizer) and
# the target tests under Wine.  Installs what is missing first.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh || exit 1

step() { printf '\n==== %s\n' "$*"; }

step "configure and build the host build"
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DVX_HOST_VARIANTS=plain;asan;tsan" >/dev/null || exit 1
ninja -C build/host -j"$jobs" || exit 1

step "configure and build the fuzzers"
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
ninja -C build/fuzz -j"$jobs" || exit 1

step "configure and build the target build"
cmake -S . -B build/target -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null || exit 1
ninja -C build/target -j"$jobs" || exit 1

step "host tests"
(cd build/host && ctest -j"$jobs" --output-on-failure --timeout 300)
host_status=$?

step "fuzzers"
(cd build/fuzz && ctest -j"$jobs" --output-on-failure)
fuzz_status=$?

step "target tests under Wine"
(cd build/target && ctest --output-on-failure)
target_status=$?
# The fixture stops the prefix's wineserver; make sure nothing is left behind.
bash cmake/wine-prefix.sh stop "$root/build/target/wineprefix" >/dev/null 2>&1 || true

if [ $host_status -ne 0 ] || [ $fuzz_status -ne 0 ] || [ $target_status -ne 0 ]; then
  exit 1
fi
