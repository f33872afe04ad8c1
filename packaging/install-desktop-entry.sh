#!/usr/bin/env bash
# Installs the desktop entry and icon of a Folivar program for the current user and makes the
# entry the handler of folivar:// links (the browser's sign-in callback):
#
#   packaging/install-desktop-entry.sh <program> [NAME=value...]
#
# The NAME=value pairs are the environment the program starts with (such as FOLIVAR_ENV=local).
#
# The entry runs a launcher, <data home>/folivar-launcher/folivar, that holds the program's path
# and environment. An entry's Exec line is read two ways: GLib (`gio open`, GTK browsers) and the
# desktop environments follow the desktop entry specification's quoting, while xdg-open without a
# detected desktop environment splits the line at blanks and keeps any quotes as part of the
# words. An Exec line that names only the launcher, at a path that needs no quotes, reads the
# same both ways, wherever the program itself lies.
set -euo pipefail
packaging=$(cd "$(dirname "$0")" && pwd)
program=$1
shift

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
launcher_home="$data_home/folivar-launcher"
launcher="$launcher_home/folivar"
entry="$data_home/applications/folivar.desktop"

# `text` as one word of the shell, read back exactly.
shell_word() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# The launcher's path as the Exec line's program: as it is when it needs no quoting, else
# quoted as the Desktop Entry format asks (which xdg-open's generic mode cannot read).
exec_program() {
  if [[ $launcher =~ ^[A-Za-z0-9/._+,:@=-]+$ ]]; then
    printf '%s' "$launcher"
    return
  fi
  echo "install-desktop-entry.sh: the path $launcher needs quotes in the desktop entry;" \
    "xdg-open without a desktop environment cannot open folivar:// links with it" >&2
  printf '"%s"' "$(printf '%s' "$launcher" | sed -e 's/\\/\\\\\\\\/g' -e 's/["`$]/\\\\&/g' -e 's/%/%%/g')"
}

for assignment in "$@"; do
  if [[ ! $assignment =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; then
    echo "install-desktop-entry.sh: not a NAME=value pair: $assignment" >&2
    exit 2
  fi
done
for path in "$program" "$launcher"; do
  if [[ $path == *$'\n'* ]]; then
    echo "install-desktop-entry.sh: a path holding a line break cannot be started from a desktop entry" >&2
    exit 2
  fi
done

mkdir -p "$data_home/applications" "$data_home/icons/hicolor/scalable/apps" "$launcher_home"
install -m 644 "$packaging/one.qorvel.folivar.svg" "$data_home/icons/hicolor/scalable/apps/one.qorvel.folivar.svg"

{
  echo '#!/bin/sh'
  echo '# Written by packaging/install-desktop-entry.sh: starts this Folivar program for the desktop.'
  for assignment in "$@"; do
    echo "export ${assignment%%=*}=$(shell_word "${assignment#*=}")"
  done
  echo "exec $(shell_word "$program") \"\$@\""
} >"$launcher.new"
chmod 755 "$launcher.new"
mv "$launcher.new" "$launcher"

exec_line="Exec=$(exec_program) %u"
while IFS= read -r line; do
  if [[ $line == Exec=* ]]; then line=$exec_line; fi
  printf '%s\n' "$line"
done <"$packaging/folivar.desktop" >"$entry.new"
chmod 644 "$entry.new"
mv "$entry.new" "$entry"

if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$entry"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default folivar.desktop x-scheme-handler/folivar
fi
