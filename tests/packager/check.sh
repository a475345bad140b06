#!/usr/bin/env bash
# Configures and builds the packager's project against this tree. Its documents build and are
# the ones embedded: the app names its data directory after their product, and stops when it
# cannot create it. Documents the app would refuse at startup fail the build, with the line the
# app prints when they reach it unchecked.
set -euo pipefail
tree=$1 work=$2
rm -rf "$work" && mkdir -p "$work/cases"

# configure <site> <shell>; build <target>: output in $work/build.log.
configure() {
  cmake -S "$tree/tests/packager" -B "$work/build" -DWOVO_TREE="$tree" \
    -DPACKAGED_SITE="$1" -DPACKAGED_SHELL="$2" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
}
build() {
  cmake --build "$work/build" -j "$(nproc)" --target "$1" >"$work/build.log" 2>&1
}
# The app's startup line for these documents (no display is needed to reach it).
startup_line() {
  local home status
  home=$(mktemp -d "$work/home.XXXX")
  mkdir -p "$home/.config"
  set +e
  env -u XDG_CONFIG_HOME -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" \
    "$work/build/$1" 2>"$home/stderr"
  status=$?
  set -e
  [ "$status" = 101 ] || { echo "status $status, expected 101" >&2; cat "$home/stderr" >&2; exit 1; }
  [ "$(wc -l <"$home/stderr")" = 1 ] || { cat "$home/stderr" >&2; exit 1; }
  cat "$home/stderr"
}

configure "$tree/tests/packager/site.json" "$tree/tests/packager/shell.json"
build packaged_app || { tail -50 "$work/build.log"; exit 1; }
# A plain file where the configuration directory should be.
home="$work/home" && mkdir -p "$home" && touch "$home/.config"
set +e
env -u XDG_CONFIG_HOME HOME="$home" "$work/build/packaged_app" 2>"$work/stderr"
status=$?
set -e
[ "$status" = 101 ] || { echo "status $status, expected 101"; cat "$work/stderr"; exit 1; }
grep -qx "Can't create dir $home/.config/Packaged.*" "$work/stderr" || { cat "$work/stderr"; exit 1; }
echo "packager's project builds and runs"

# case name | document at fault | the sed script that breaks the good one
cases=(
  'missing field|site|/"url":/d'
  'trailing comma|site|s/"disabled_web_shortcuts": false/&,/'
  'no window|site|/"windows": \[/,/^    \],/c\    "windows": [],'
  'unknown shell key|shell|s/"version"/"verison"/'
)
for c in "${cases[@]}"; do
  IFS='|' read -r name fault script <<<"$c"
  site="$tree/tests/packager/site.json" shell="$tree/tests/packager/shell.json"
  bad="$work/cases/${name// /-}.$fault.json"
  if [ "$fault" = site ]; then sed "$script" "$site" >"$bad" && site=$bad
  else sed "$script" "$shell" >"$bad" && shell=$bad; fi
  configure "$site" "$shell"
  build packaged_app_unchecked || { tail -50 "$work/build.log"; exit 1; }
  line=$(startup_line packaged_app_unchecked)
  if build packaged_app; then
    echo "$name: the build accepted $bad, which the app refuses with: $line"
    exit 1
  fi
  grep -qxF "$bad: $line" "$work/build.log" ||
    { echo "$name: the build did not say \"$bad: $line\""; tail -20 "$work/build.log"; exit 1; }
  echo "$name: refused at build time with \"$line\""
done
