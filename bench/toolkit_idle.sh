#!/usr/bin/env bash
# The toolkit gallery idle under Xvfb: CPU seconds and peak memory over an idle stretch, and the
# number of frames that a burst of UI-thread posts takes.
#   bench/toolkit_idle.sh [path/to/toolkit-gallery] [idle seconds] [burst size]
# Build the gallery with -DTOLVO_TESTS=ON (a Release build gives the honest memory figure).
set -euo pipefail

gallery=${1:-build-test/tests/toolkit/toolkit-gallery}
idle=${2:-30}
burst=${3:-1000}
[ -x "$gallery" ] || { echo "no gallery at $gallery" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "no Xvfb" >&2; exit 2; }

work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
# Xvfb picks a free display itself and writes its number once it accepts clients.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} /usr/bin/time -v -o "$work/time" \
  "$gallery" --burst "$burst" --idle-seconds "$idle" | tee "$work/out"

user=$(awk -F': ' '/User time/ {print $2}' "$work/time")
sys=$(awk -F': ' '/System time/ {print $2}' "$work/time")
rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time")
echo "whole run (start-up, burst, ${idle} s idle): user ${user} s, sys ${sys} s, peak RSS ${rss} KB"
