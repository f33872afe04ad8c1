#!/usr/bin/env bash
# The folivar:// handler that scripts/run.sh installs, opened as a browser hands a sign-in link
# on: by xdg-open without a desktop environment (its generic mode, which splits the entry's Exec
# line at blanks and keeps quotes), by xdg-open naming the generic desktop, by `gio open`, and by
# xdg-open in GNOME and Xfce sessions (which hand the link to gio here). The program is a
# stand-in that records its arguments and FOLIVAR_ENV, in a build folder whose name needs
# quoting, in a scratch home with no other handler of the scheme.
#
#   desktop-entry-test.sh <source folder>
set -uo pipefail
source_dir=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A link as the auth server sends it back, with characters a shell or an Exec line would take.
link="folivar://auth?token=a.b-c_d&state=2.0f8fad5b-d9cb-469f-a165-70867728950e&x='\$(touch%20y)'"

# A build folder holding the stand-in as its program, and settings naming servers of its own
# (run.sh then starts no development server).
make_build() {
  local build=$1
  mkdir -p "$build/src/app"
  cat >"$build/src/app/folivar" <<'STANDIN'
#!/bin/sh
record="$0.record"
{
  printf 'FOLIVAR_ENV=%s\n' "${FOLIVAR_ENV-(unset)}"
  for argument in "$@"; do printf 'argument=%s\n' "$argument"; done
} >"$record.new"
mv "$record.new" "$record"
STANDIN
  chmod 755 "$build/src/app/folivar"
  printf '%s\n' "FOLIVAR_PRODUCTION_RELAY_URL:STRING=wss://relay.example.org" \
    "FOLIVAR_PRODUCTION_AUTH_URL:STRING=https://auth.example.org" \
    "FOLIVAR_REGISTRY_INDEX_URL:STRING=https://apps.example.org/index.json" >"$build/CMakeCache.txt"
}

# Runs a command in the scratch home with nothing of the caller's desktop: no desktop
# environment, no session bus, a display name that only has to be set.
in_home() {
  local home=$1
  shift
  env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    XDG_DATA_HOME="${DATA_HOME:-$home/data}" XDG_CONFIG_HOME="$home/config" XDG_DATA_DIRS="$home/no-system-data" \
    XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" DISPLAY=:97 "$@"
}

# Opens the link one way and checks that the program got exactly it, with `environment`.
check_opener() {
  local home=$1 record=$2 environment=$3 name=$4
  shift 4
  rm -f "$record"
  in_home "$home" "$@" "$link" >"$home/$name.log" 2>&1
  local status=$?
  for _ in $(seq 1 100); do
    [ -s "$record" ] && break
    sleep 0.1
  done
  local expected
  expected=$(printf 'FOLIVAR_ENV=%s\nargument=%s' "$environment" "$link")
  if [ ! -s "$record" ]; then
    fail "$name: the program was not started (status $status): $(cat "$home/$name.log")"
  elif [ "$(cat "$record")" != "$expected" ]; then
    fail "$name: the program got $(cat "$record")"
  else
    echo "ok: $name"
  fi
}

check_every_opener() {
  local home=$1 record=$2 environment=$3
  check_opener "$home" "$record" "$environment" "xdg-open without a desktop environment" xdg-open
  check_opener "$home" "$record" "$environment" "xdg-open on the generic desktop" env XDG_CURRENT_DESKTOP=X-Generic xdg-open
  check_opener "$home" "$record" "$environment" "gio open" gio open
  check_opener "$home" "$record" "$environment" "xdg-open in GNOME" env XDG_CURRENT_DESKTOP=GNOME xdg-open
  check_opener "$home" "$record" "$environment" "xdg-open in Xfce" env XDG_CURRENT_DESKTOP=XFCE xdg-open
}

# run.sh as a newcomer runs it, for a build in a folder whose name needs quotes: it installs the
# entry and starts the program once (the stand-in, which records that start).
home="$scratch/home"
mkdir -p "$home/no-system-data"
build="$scratch/check out's \"build\" \$HOME"
make_build "$build"
if ! in_home "$home" env FOLIVAR_PREBUILT="$build" bash "$source_dir/scripts/run.sh" >"$home/run.log" 2>&1; then
  fail "run.sh: $(cat "$home/run.log")"
fi
entry="$home/data/applications/folivar.desktop"
if ! desktop-file-validate "$entry"; then fail "the installed entry is not valid"; fi
if grep -q '^Exec=.*["'"'"']' "$entry"; then fail "the Exec line holds quotes: $(grep '^Exec=' "$entry")"; fi
check_every_opener "$home" "$build/src/app/folivar.record" "(unset)"

# The entry for a build on the development servers starts the program with FOLIVAR_ENV=local.
in_home "$home" bash "$source_dir/packaging/install-desktop-entry.sh" "$build/src/app/folivar" FOLIVAR_ENV=local \
  >"$home/install.log" 2>&1 || fail "install-desktop-entry.sh: $(cat "$home/install.log")"
check_every_opener "$home" "$build/src/app/folivar.record" "local"

# A data folder whose own path needs quotes: the entry quotes the launcher as the specification
# asks, says that xdg-open's generic mode cannot use it, and works for the others.
quoted_home="$scratch/quoted home"
mkdir -p "$quoted_home/no-system-data"
export DATA_HOME="$quoted_home/my data"
if ! in_home "$quoted_home" bash "$source_dir/packaging/install-desktop-entry.sh" "$build/src/app/folivar" \
  FOLIVAR_ENV=local >"$quoted_home/install.log" 2>&1; then
  fail "install-desktop-entry.sh in a folder with a space: $(cat "$quoted_home/install.log")"
fi
grep -q "needs quotes in the desktop entry" "$quoted_home/install.log" || fail "no word on the quoted entry"
check_opener "$quoted_home" "$build/src/app/folivar.record" "local" "gio open (quoted entry)" gio open
check_opener "$quoted_home" "$build/src/app/folivar.record" "local" "xdg-open in GNOME (quoted entry)" \
  env XDG_CURRENT_DESKTOP=GNOME xdg-open
unset DATA_HOME

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
