#!/usr/bin/env bash
# Installs what is missing, builds the application, installs its desktop entry and icon for the
# current user, registers it as the handler of folivar:// URLs (the sign-in callback, through
# packaging/install-desktop-entry.sh) and starts it. Arguments are passed on (for example a folivar://auth?token=... URL).
#
# A build that names no servers of its own (its relay, auth and registry settings are still the
# placeholders on the .invalid domain) runs against the development server instead: the relay,
# the sign-in page and the sample apps' registry on 127.0.0.1:7070 and :3001. This script
# starts that server unless it already answers there (a second instance, or a second run, uses
# the running one), keeps its data and its token signing secret (made once) in
# <data home>/folivar-devserver, readable by the user only, and stops the server it started
# when the application exits. When another program holds those ports, the application starts
# offline. With FOLIVAR_ENV set, the choice of servers is the caller's and no server is started.
#
# FOLIVAR_PREBUILT=<build folder>: run that build as it is, installing and building nothing
# (for a build made by other means, such as the tests' own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ -n "${FOLIVAR_PREBUILT:-}" ]; then
  build=$(cd "$FOLIVAR_PREBUILT" && pwd)
else
  bash scripts/install-deps.sh
  cmake --preset release
  build="$root/build/release"
fi
binary="$build/src/app/folivar"

setting() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

is_placeholder() {
  local host
  host=$(printf '%s\n' "$1" | sed -E 's#^[A-Za-z][A-Za-z0-9+.-]*://([^/:?]*).*#\1#')
  [[ $host == *.invalid ]]
}

local_servers=false
if [ -z "${FOLIVAR_ENV:-}" ] &&
  is_placeholder "$(setting FOLIVAR_PRODUCTION_RELAY_URL)" &&
  is_placeholder "$(setting FOLIVAR_PRODUCTION_AUTH_URL)" &&
  is_placeholder "$(setting FOLIVAR_REGISTRY_INDEX_URL)"; then
  local_servers=true
fi

if [ -z "${FOLIVAR_PREBUILT:-}" ]; then
  targets=(folivar)
  if $local_servers; then targets+=(example_apps); fi
  cmake --build --preset release --target "${targets[@]}"
fi

# The entry starts the binary of this checkout, so the browser's callback reaches this build.
# The callback's launch hands its URL to the running instance, which has its servers already;
# should none run, the program it starts uses the servers the token came from.
entry_environment=()
if $local_servers; then entry_environment=(FOLIVAR_ENV=local); fi
bash packaging/install-desktop-entry.sh "$binary" "${entry_environment[@]}"

if ! $local_servers; then
  exec "$binary" "$@"
fi

server_home="${XDG_DATA_HOME:-$HOME/.local/share}/folivar-devserver"
server_pid=

# A random secret made on the first run and kept, so tokens stay valid from one run to the next.
signing_secret() {
  local secret_file="$server_home/secret"
  if [ ! -s "$secret_file" ]; then
    (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$secret_file.new")
    mv "$secret_file.new" "$secret_file"
  fi
  cat "$secret_file"
}

# Starts the server in the background; true once it listens. False when it ended first (the
# ports were taken meanwhile, by another run's server or by another program).
start_server() {
  (umask 077 && mkdir -p "$server_home")
  chmod 700 "$server_home"
  local secret
  secret=$(signing_secret)
  rm -f "$server_home/ready"
  (umask 077 && FOLIVAR_DEV_JWT_SECRET="$secret" exec node tools/devserver --data "$server_home/data" \
    --registry "$build/examples/apps" </dev/null >"$server_home/ready" 2>"$server_home/log") &
  server_pid=$!
  (umask 077 && echo "$server_pid" >"$server_home/pid")
  for _ in $(seq 1 300); do
    if grep -q '^devserver ready ' "$server_home/ready" 2>/dev/null; then return 0; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      server_pid=
      return 1
    fi
    sleep 0.1
  done
  stop_server
  return 1
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    echo "run.sh: stopped the development server"
  fi
}

offline() {
  echo "run.sh: $1; starting Folivar offline" >&2
  shift
  exec "$binary" "$@"
}

status=$(node scripts/devserver-status.js)
started=false
if [ "$status" = free ]; then
  trap stop_server EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if start_server; then
    started=true
  else
    status=$(node scripts/devserver-status.js)
  fi
fi
if $started; then
  echo "run.sh: started the development server (relay ws://127.0.0.1:7070, sign-in and apps http://127.0.0.1:3001, data in $server_home)"
elif [ "$status" = ours ]; then
  echo "run.sh: using the development server already running on 127.0.0.1:7070 and :3001"
elif [ "$status" = taken ]; then
  offline "ports 7070 and 3001 are in use by another program, not the Folivar development server" "$@"
else
  offline "the development server did not start (see $server_home/log)" "$@"
fi

FOLIVAR_ENV=local "$binary" "$@"
