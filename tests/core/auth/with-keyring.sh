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
# shellcheck source=../../support/private-session.sh
source "$(dirname "$0")/../../support/private-session.sh"
private_session with-keyring dbus-run-session dbus-send gnome-keyring-daemon
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

# Not exec: the scratch folder's trap must still remove it afterwards.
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
