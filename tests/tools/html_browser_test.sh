#!/bin/sh
# The HTML reports in a real browser. qxmd-replay --html of a real trial
# (with its truth and --explain) and qxmd-sim --html of the calibrate
# scenario are each loaded in headless Chromium with "#selftest": the
# page's own script zooms with a wheel event and pans with a drag through
# its handlers, points at a row, and writes what it saw into the element
# "selftest". Chromium dumps the page, and this script checks that the
# result is "ok", that every panel was drawn, that the zoom changed the x
# axis' range and that the pointer showed a row's values. The pages load
# nothing from elsewhere, so no network is needed.
#
# usage: html_browser_test.sh REPLAY SIM REALDATA_DIR
# Exit 0 passed, 1 failed, 77 skipped (no Chromium: make test installs
# Debian's package when run as root).
set -u
replay=$1 sim=$2 data=$3
browser=""
for b in chromium chromium-browser; do
  if command -v "$b" >/dev/null 2>&1; then
    browser=$(command -v "$b")
    break
  fi
done
if [ -z "$browser" ]; then
  echo "SKIPPED: no chromium on PATH; install Debian's package to check the" \
    "HTML reports in a browser (as root: scripts/ensure-packages chromium)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qxmd-html-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
trial=$data/02_undisturbed_slow_rotation_B
if ! "$replay" --html "$work/replay.html" --explain "$work/explain.csv" \
  --truth "$trial.truth.csv" "$trial.txt" >/dev/null 2>"$work/replay.err"; then
  echo "FAIL: qxmd-replay --html"
  cat "$work/replay.err"
  exit 1
fi
if ! "$sim" --fast --svg "$work/sim" --html "$work/sim.html" calibrate \
  >/dev/null 2>"$work/sim.err"; then
  echo "FAIL: qxmd-sim --html"
  cat "$work/sim.err"
  exit 1
fi

sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox

# check PAGE PANELS ITEM: the page's self-test in the browser.
check() {
  page=$1 panels=$2 item=$3
  profile=$(mktemp -d "$work/profile-XXXXXX")
  HOME=$profile XDG_CONFIG_HOME=$profile XDG_CACHE_HOME=$profile \
    timeout -k 5 60 "$browser" --headless --disable-gpu --disable-quic \
    --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" \
    $sandbox --dump-dom "file://$page#selftest" >"$work/dom" \
    2>"$work/browser.err"
  status=$?
  result=$(sed -n 's/.*<pre id="selftest"[^>]*>\([^<]*\)<\/pre>.*/\1/p' \
    "$work/dom")
  echo "$(basename "$page"): ${result:-no result (browser status $status)}"
  view0=$(echo "$result" | sed -n 's/.*| view0=\([^|]*\) |.*/\1/p')
  view1=$(echo "$result" | sed -n 's/.*| view1=\([^|]*\) |.*/\1/p')
  case "$result" in
    "ok panels=$panels |"*"| info=time "*"$item "*) ;;
    *)
      echo "FAIL: the page's self-test did not pass in $browser"
      grep -v -e dbus -e 'Fontconfig' "$work/browser.err" | tail -n 5
      return 1
      ;;
  esac
  if [ -z "$view0" ] || [ "$view0" = "$view1" ]; then
    echo "FAIL: zooming left the x axis at '$view0'"
    return 1
  fi
  return 0
}

failed=0
check "$work/replay.html" 6 row || failed=1
check "$work/sim.html" 6 report || failed=1
exit $failed
