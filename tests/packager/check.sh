#!/usr/bin/env bash
# Configures and builds the packager's project against this tree, then runs the result: its
# documents list no window, so it stops at once with that message, which shows that they are
# the ones embedded.
set -euo pipefail
tree=$1 work=$2
rm -rf "$work" && mkdir -p "$work/home/.config"
cmake -S "$tree/tests/packager" -B "$work/build" -DWOVO_TREE="$tree" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$(nproc)" --target packaged_app >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log"; exit 1; }
set +e
HOME="$work/home" "$work/build/packaged_app" 2>"$work/stderr"
status=$?
set -e
[ "$status" = 101 ] || { echo "status $status, expected 101"; cat "$work/stderr"; exit 1; }
grep -qx "At least one window configuration is required" "$work/stderr" || { cat "$work/stderr"; exit 1; }
[ -d "$work/home/.config/Packaged" ] || { echo "no data directory named after the product"; exit 1; }
echo "packager's project builds and runs"
