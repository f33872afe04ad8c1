#!/usr/bin/env bash
# Times the test command (scripts/test.sh) the way a small fresh CI machine runs it: pinned to
# two cores with two build and test jobs, an empty compiler cache and empty build folders, in a
# copy of this checkout (tracked and new files) so its own build folders stay as they are.
# Prints how long each build and each test run took, and the total.
#   scripts/ci-time.sh                    two cores (0 and 1), cold compiler cache
#   scripts/ci-time.sh --cpus 0-7 --warm  eight cores, the usual compiler cache
#   --keep                                leaves the copy, its builds and the log in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cpus=0,1
warm=false
keep=false
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    --warm) warm=true; shift ;;
    --keep) keep=true; shift ;;
    *) echo "usage: $0 [--cpus LIST] [--warm] [--keep]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/folivar-ci-time.XXXXXX")
if ! $keep; then
  trap 'rm -rf "$work"' EXIT
fi
mkdir "$work/checkout"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$work/checkout"
if ! $warm; then
  export CCACHE_DIR=$work/ccache
  mkdir "$CCACHE_DIR"
fi

log=$work/test.log
echo "ci-time: cores $cpus, $(if $warm; then echo warm; else echo cold; fi) compiler cache, log in $log"
start=$SECONDS
status=0
taskset -c "$cpus" bash "$work/checkout/scripts/test.sh" >"$log" 2>&1 || status=$?
total=$((SECONDS - start))

grep '^\[time\]' "$log" | sed 's/^\[time\] //' | awk -F': ' '{ printf "%-14s %3d min %02d s\n", $1, $2 / 60, $2 % 60 }'
printf '%-14s %3d min %02d s\n' total $((total / 60)) $((total % 60))
grep -E 'tests passed|tests failed' "$log" || true
if [ $status -ne 0 ]; then
  echo "ci-time: the test command failed (exit $status); the end of its log:" >&2
  tail -n 60 "$log" >&2
fi
exit $status
