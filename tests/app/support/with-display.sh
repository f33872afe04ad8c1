#!/usr/bin/env bash
# Runs a command with a display and a session bus of its own: a private D-Bus session (so
# application ids, and a second launch handing its URL to the first, stay inside the test)
# around a fresh Xvfb server. Home, runtime and XDG folders point into a temporary folder
# removed afterwards. Fails loudly when a tool is missing.
#
#   with-display.sh <command> [arguments...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
for tool in dbus-run-session xvfb-run Xvfb xauth; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-display: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/folivar-display.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache"
mkdir -m 700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
# X11 only: the tests read and close windows through the X server.
export GDK_BACKEND=x11
# No accessibility bus in the test session; GTK would otherwise wait for one.
export GTK_A11Y=none
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" "$@" || status=$?
exit "$status"
