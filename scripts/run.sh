#!/usr/bin/env bash
# Installs what is missing, builds the application, installs its desktop entry and icon for the
# current user, registers it as the handler of folivar:// URLs (the sign-in callback) and
# starts it. Arguments are passed on (for example a folivar://auth?token=... URL).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target folivar
binary="$root/build/release/src/app/folivar"

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data_home/applications" "$data_home/icons/hicolor/scalable/apps"
install -m 644 packaging/one.qorvel.folivar.svg "$data_home/icons/hicolor/scalable/apps/one.qorvel.folivar.svg"
# The entry names the binary of this checkout, so the browser's callback reaches this build.
sed "s|^Exec=folivar |Exec=\"$binary\" |" packaging/folivar.desktop >"$data_home/applications/folivar.desktop"
chmod 644 "$data_home/applications/folivar.desktop"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$data_home/applications/folivar.desktop"
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data_home/applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default folivar.desktop x-scheme-handler/folivar
fi

exec "$binary" "$@"
