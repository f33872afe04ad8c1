#!/usr/bin/env bash
# Installs what is missing, builds and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
if [ -x build/release/src/app/folivar ]; then
  exec build/release/src/app/folivar "$@"
fi
echo "The desktop shell is not built yet: the core libraries and their tests are all there is to run."
