#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh gnome-keyring whose default
# ("login") collection is unlocked with a throw-away password. Home, runtime and XDG folders
# point into a temporary folder removed afterwards, so the user's own keyring and session bus
# are never touched. Fails loudly when the keyring cannot be brought up.
#
#   with-keyring.sh <command> [arguments...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-keyring: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/folivar-keyring.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache"
mkdir -m 700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

# Not exec: the trap above must still remove the scratch folder afterwards.
# shellcheck disable=SC2016  # expanded by the inner shell
status=0
dbus-run-session -- bash -c '
  set -euo pipefail
  # --unlock reads the password from standard input and creates the "login" collection with it.
  printf %s throwaway | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null

  owned=false
  for _ in $(seq 1 100); do
    if dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true; then
      owned=true
      break
    fi
    sleep 0.1
  done
  if [ "$owned" != true ]; then
    echo "with-keyring: gnome-keyring did not take org.freedesktop.secrets on the private bus" >&2
    exit 1
  fi
  if ! dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets /org/freedesktop/secrets \
       org.freedesktop.Secret.Service.ReadAlias string:default | grep -q /collection/; then
    echo "with-keyring: the keyring has no default collection" >&2
    exit 1
  fi

  export FOLIVAR_TEST_KEYRING=session
  "$@"
' with-keyring "$@" || status=$?
exit "$status"
