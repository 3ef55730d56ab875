#!/usr/bin/env bash
# Runs the Windows build's tests under wine with one persistent, pre-warmed wineserver: without it
# every test program would start (and stop) a wineserver of its own, which is both slow and racy.
# Usage: scripts/windows-tests.sh BUILD_DIR [ctest arguments...]
# The wine prefix lives in BUILD_DIR/wine (made on first use); message boxes get an Xvfb display.
set -euo pipefail

BUILD=$(cd "$1" && pwd)
shift
export WINEPREFIX=$BUILD/wine
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs .NET or a browser engine inside wine.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# A display for what draws windows (the launcher's message box); the programs themselves need none.
xvfb_pid=""
if [[ -z ${DISPLAY:-} ]] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 110); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
fi

cleanup() {
  wineserver -k 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# The server stays up for the whole run (-p); the first program made in a fresh prefix waits for
# the prefix to be set up, so that is done once here rather than inside a test's time limit.
wineserver -p 2>/dev/null || { sleep 2; wineserver -p; } || true
wine cmd /c exit >/dev/null 2>&1 || true

ctest --test-dir "$BUILD" --output-on-failure "$@"
