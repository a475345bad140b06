#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, if any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libkeybinder-3.0-dev libayatana-appindicator3-dev
  libcurl4-openssl-dev libhttp-parser-dev nlohmann-json3-dev libglib2.0-dev-bin libgtest-dev
  bubblewrap xdg-dbus-proxy
  dpkg-dev
)
if [ "${1:-}" = "--test" ]; then
  packages+=(xvfb xauth openbox trayer xdotool x11-utils wmctrl dbus dbus-x11 imagemagick
             python3 curl clang-format webkit2gtk-driver desktop-file-utils appstream
             libglib2.0-bin weston)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
