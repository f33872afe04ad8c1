#!/usr/bin/env bash
# Starts the development relay and auth server on free loopback ports and returns once it is
# ready, leaving it running in the background (for test fixtures, e.g. a CTest FIXTURES_SETUP).
#
#   tools/devserver/start-for-test.sh STATE_DIR [more devserver options, e.g. --live-mode documents]
#
# Afterwards STATE_DIR holds: ready (the ready line), relay-url, auth-url, pid, log (standard
# error) and data/ (the server's documents). Stop it with tools/devserver/stop-for-test.sh STATE_DIR.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 STATE_DIR [devserver options...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
state=$1
shift
mkdir -p "$state/data"
rm -f "$state/ready" "$state/relay-url" "$state/auth-url" "$state/pid" "$state/stdout"

# Standard input, output and error go to files, so the caller's pipes are not held open.
node "$here" --relay-port 0 --auth-port 0 --data "$state/data" "$@" \
  </dev/null >"$state/stdout" 2>"$state/log" &
pid=$!
echo "$pid" >"$state/pid"

for _ in $(seq 1 600); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "devserver exited before it was ready:" >&2
    cat "$state/log" >&2
    exit 1
  fi
  line=$(head -n 1 "$state/stdout")
  if [[ $line =~ ^devserver\ ready\ relay=(ws://[^ ]+)\ auth=(http://[^ ]+)$ ]]; then
    echo "$line" >"$state/ready"
    echo "${BASH_REMATCH[1]}" >"$state/relay-url"
    echo "${BASH_REMATCH[2]}" >"$state/auth-url"
    echo "$line"
    exit 0
  fi
  sleep 0.1
done
echo "devserver did not become ready within 60 seconds:" >&2
cat "$state/log" >&2
kill "$pid" 2>/dev/null || true
exit 1
