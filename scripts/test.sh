#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++, Node, D-Bus, Xvfb) through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
# A lower source folder never includes a higher one.
bash scripts/check-includes.sh
cmake --preset ci
cmake --build --preset ci
ctest --preset ci "$@"

# The core, platform and shell-model tests again, built by GCC with AddressSanitizer and UBSan,
# so a double destruction, a dangling reference or a leak fails the run. Only those programs are
# built (a whole build under ASan takes too long); tests sending 20-64 MiB frames are left to
# the ci run above (see the asan test preset).
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

# The libFuzzer targets (clang with ASan/UBSan): replay every saved input, then fuzz each briefly.
cmake --preset fuzz
cmake --build --preset fuzz --target fuzzers
ctest --test-dir build/fuzz -L fuzz --output-on-failure
