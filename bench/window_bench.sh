#!/usr/bin/env bash
# The client's window against a bare GLFW + OpenGL 2 + ImGui window of the same size, one after
# the other under one Xvfb with openbox: time from exec to the first drawn frame, CPU ticks over an
# idle stretch, peak resident memory, and the frames the client draws per state poll that changes
# nothing. As root the whole run has a network namespace of its own, so the client's fixed ports
# meet no other client.
#   bench/window_bench.sh [build dir] [idle seconds]
# Build with `make bench` (build-bench: the client, bare_window and window_probe in Release).
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
idle=${2:-60}
settle=20  # the client's start-up work (update check, account) is over by then
for b in "$build/tolvo-vpn" "$build/bench/bare_window" "$build/bench/window_probe"; do
  [ -x "$b" ] || { echo "missing $b (make bench)" >&2; exit 2; }
done
for p in Xvfb openbox; do command -v "$p" >/dev/null || { echo "no $p" >&2; exit 2; }; done

if [ "$(id -u)" = 0 ] && [ -z "${TOLVO_BENCH_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  exec unshare -n env TOLVO_BENCH_NETNS=1 sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$idle"
fi

. "$(dirname "$0")/../scripts/x-session.sh"
sleep 1

probe="$build/bench/window_probe"
# Each program gets a fresh home; the client starts with no subscription and no core.
run() {
  local name=$1 program=$2 s=$3 i=$4
  local home="$work/home-$name"
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/.config "$probe" "$s" "$i" -- "$program" 2>/dev/null | sed "s/^/$name /"
}
# The first frame, alternating between the two, five times each: the median of each counts.
firsts_bare=() firsts_client=()
val() { echo "$1" | grep -o "$2=[0-9-]*" | cut -d= -f2; }
for i in 1 2 3 4 5; do
  firsts_bare+=("$(val "$(run "bare$i" "$build/bench/bare_window" 0 0)" first_frame_ms)")
  firsts_client+=("$(val "$(run "client$i" "$build/tolvo-vpn" 0 0)" first_frame_ms)")
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
bf=$(median "${firsts_bare[@]}") cf=$(median "${firsts_client[@]}")
echo "first frame ms: bare ${firsts_bare[*]} (median $bf), client ${firsts_client[*]} (median $cf)"

bare=$(run bare "$build/bench/bare_window" "$settle" "$idle")
client=$(run client "$build/tolvo-vpn" "$settle" "$idle")
echo "$bare"
echo "$client"

# Frames per poll: the client once more, writing its widget tree after each poll.
home="$work/home-frames"
mkdir -p "$home"
tree="$home/tree.json"
HOME=$home XDG_CONFIG_HOME=$home/.config TOLVO_UI_TREE=$tree "$build/tolvo-vpn" >/dev/null 2>&1 &
client_pid=$!
pids+=($client_pid)
field() { grep -o "\"$1\":[0-9]*" "$tree" | head -n1 | cut -d: -f2; }
for _ in $(seq 600); do [ -s "$tree" ] && break; sleep 0.1; done
sleep "$settle"
f1=$(field frames) r1=$(field refreshes)
sleep "$idle"
f2=$(field frames) r2=$(field refreshes)
kill "$client_pid"
echo "client polls=$((r2 - r1)) frames=$((f2 - f1)) over ${idle} s"

br=$(val "$bare" peak_rss_kb) cr=$(val "$client" peak_rss_kb)
awk -v bf="$bf" -v cf="$cf" -v br="$br" -v cr="$cr" -v bt="$(val "$bare" idle_ticks)" \
  -v ct="$(val "$client" idle_ticks)" -v polls="$((r2 - r1))" -v frames="$((f2 - f1))" 'BEGIN {
  printf "first frame: %.2f x the bare window (goal <= 1.5)\n", cf / bf
  printf "peak RSS:    %.2f x the bare window (goal <= 1.3)\n", cr / br
  printf "idle ticks:  %d (bare %d; goal 0)\n", ct, bt
  printf "frames per unchanged poll: %.2f (goal 0)\n", (polls > 0) ? frames / polls : -1
}'
