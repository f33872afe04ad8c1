#!/usr/bin/env bash
# Installs every Debian and npm package the project builds, tests and runs with.
# Idempotent: packages already present are left alone, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache lld pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libsqlitecpp-dev
  libssl-dev zlib1g-dev libdeflate-dev libcurl4-openssl-dev libarchive-dev
  libsecret-1-dev libutf8proc-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth libxtst-dev dbus dbus-x11 gnome-keyring libsecret-tools
  libgtkmm-4.0-dev libadwaita-1-dev libwebkitgtk-6.0-dev
  adwaita-icon-theme fonts-cantarell fonts-dejavu-core desktop-file-utils xdg-utils
  zip unzip python3 strace iproute2
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# Node.js brings npm with it; Debian's own npm package conflicts with other Node.js builds.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages (reference CRDT for interop tests and benchmarks, the development relay).
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$root" "$root/tools/devserver"; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
