#!/usr/bin/env bash
# Runs a command with a fresh gnome-keyring on a private D-Bus session (with-keyring.sh) and a
# fresh Xvfb display: what the sign-in screens need at once. Fails loudly when a tool is missing.
#
#   with-keyring-display.sh <command> [arguments...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [arguments...]" >&2
  exit 2
fi
for tool in xvfb-run Xvfb xauth; do
  command -v "$tool" >/dev/null || { echo "with-keyring-display: $tool is missing" >&2; exit 1; }
done
here="$(cd "$(dirname "$0")" && pwd)"
# X11 only, and no accessibility bus in the test session (GTK would wait for one).
exec "$here/../../../core/auth/with-keyring.sh" env GDK_BACKEND=x11 GTK_A11Y=none NO_AT_BRIDGE=1 \
  xvfb-run --auto-servernum "--server-args=-screen 0 1280x1024x24 -nolisten tcp" "$@"
