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
# shellcheck source=../../support/private-session.sh
source "$(dirname "$0")/../../support/private-session.sh"
private_session with-display dbus-run-session xvfb-run Xvfb xauth
# X11 only: the tests read and close windows through the X server.
export GDK_BACKEND=x11
# No accessibility bus in the test session; GTK would otherwise wait for one.
export GTK_A11Y=none
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

status=0
dbus-run-session -- xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" "$@" || status=$?
exit "$status"
