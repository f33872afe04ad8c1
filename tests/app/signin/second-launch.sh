#!/usr/bin/env bash
# The real program and a sign-in link it did not start: the first instance starts
# (FOLIVAR_INSTANCE unset), the login page of the development auth server redirects to
# folivar://auth?token=... (no state of this instance), and a second launch with that URL as its
# argument hands it to the first instance. The instance asks first and stores nothing: no token
# in the keyring, no namespace of the user, nobody signed in. Needs a display (xvfb-run) and a
# private session bus with a keyring (tests/core/auth/with-keyring.sh), which also points HOME and
# the XDG folders at a scratch folder.
#
#   second-launch.sh <folivar binary>
set -euo pipefail

folivar=$1
here=$(cd "$(dirname "$0")" && pwd)
devserver=$(cd "$here/../../../tools/devserver" && pwd)
unset FOLIVAR_INSTANCE FOLIVAR_ENV
# X11, and no accessibility bus in the test session (GTK would otherwise start one).
export GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1

if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "second-launch: needs a display and a session bus (run under with-keyring.sh and xvfb-run)" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/folivar-second-launch.XXXXXX")
first_pid=
cleanup() {
  if [ -n "$first_pid" ]; then kill "$first_pid" 2>/dev/null || true; wait "$first_pid" 2>/dev/null || true; fi
  "$devserver/stop-for-test.sh" "$scratch/devserver" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "second-launch: $*" >&2
  echo "--- first instance ---" >&2; cat "$scratch/first.log" >&2 || true
  echo "--- second launch ---" >&2; cat "$scratch/second.log" >&2 || true
  exit 1
}

# Waits up to $2 seconds for the fixed text $1 in the first instance's output.
wait_for() {
  for _ in $(seq 1 $(($2 * 10))); do
    if grep -qF -- "$1" "$scratch/first.log"; then return 0; fi
    if ! kill -0 "$first_pid" 2>/dev/null; then fail "the first instance ended while waiting for: $1"; fi
    sleep 0.1
  done
  fail "not seen within $2 s: $1"
}

"$devserver/start-for-test.sh" "$scratch/devserver" >/dev/null
auth=$(cat "$scratch/devserver/auth-url")
# The login form's redirect, as the browser would follow it, and the user id of the same e-mail.
callback=$(node -e '
  fetch(process.argv[1] + "/login", {method: "POST", redirect: "manual",
    body: new URLSearchParams({callback: "folivar://auth", email: "ada@example.com"})})
    .then((response) => console.log(response.headers.get("location") ?? ""))' "$auth")
case "$callback" in
  folivar://auth\?token=*) ;;
  *) fail "the login page did not redirect to the callback: $callback" ;;
esac
token=${callback#folivar://auth?token=}
user_id=$(node -e '
  fetch(process.argv[1] + "/token", {method: "POST", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({email: "ada@example.com"})})
    .then((response) => response.json()).then((body) => console.log(body.userId))' "$auth")

: >"$scratch/second.log"
"$folivar" >"$scratch/first.log" 2>&1 &
first_pid=$!
wait_for "[App] Skipping sync - not logged in (running in offline mode)" 60

# The second launch hands the URL over and ends; it starts no application state of its own.
timeout 60 "$folivar" "$callback" >"$scratch/second.log" 2>&1 || fail "the second launch failed"
if grep -qF "[App]" "$scratch/second.log"; then fail "the second launch ran an application state of its own"; fi

wait_for "[App] Sign-in as ada@example.com waits for confirmation" 30
sleep 1
if grep -qF "[App] Logged in as:" "$scratch/first.log"; then fail "the link signed in without asking"; fi
[ ! -e "$XDG_DATA_HOME/Folivar/data/users/$user_id" ] || fail "a namespace folder for $user_id was made"
if secret-tool lookup service one.qorvel.folivar account auth-token >/dev/null 2>&1; then
  fail "a token was stored before the user confirmed"
fi
if grep -qF -- "$token" "$scratch/first.log" "$scratch/second.log"; then fail "the token appears in the output"; fi
echo "second-launch: the first instance asks before signing in as ada@example.com ($user_id)"
