#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++, Node, D-Bus, Xvfb) through CTest.
# Builds and tests run as many jobs as the process may use cores (FOLIVAR_JOBS overrides), and
# each step prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${FOLIVAR_JOBS:-$(nproc)}

timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "[time] $name: $((SECONDS - start)) s"
}

# Each build here compiles a target's files in batches (unity builds, see CMakeLists.txt): from
# an empty compiler cache that takes half the time. The presets alone build file by file, as
# developers do, whose shared compiler cache then serves every checkout.
build() {
  cmake --preset "$1" -DCMAKE_UNITY_BUILD=ON
  cmake --build --preset "$1" -j "$jobs" "${@:2}"
}

timed "install-deps" bash scripts/install-deps.sh
# A lower source folder never includes a higher one.
bash scripts/check-includes.sh
timed "ci build" build ci
timed "ci tests" ctest --preset ci -j "$jobs" "$@"

# The core, platform and shell-model tests again, built by GCC with AddressSanitizer and UBSan,
# so a double destruction, a dangling reference or a leak fails the run. Only those programs are
# built (a whole build under ASan takes too long); tests sending 20-64 MiB frames are left to
# the ci run above (see the asan test preset).
timed "asan build" build asan
timed "asan tests" ctest --preset asan -j "$jobs"

# The libFuzzer targets (clang with ASan/UBSan): replay every saved input, then fuzz each briefly.
timed "fuzz build" build fuzz --target fuzzers
timed "fuzz tests" ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure
