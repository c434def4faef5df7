#!/usr/bin/env bash
# The README's picture of the window: a built client under Xvfb with openbox, in a temporary HOME
# whose subscription comes from the stand-in service, captured from the root window and cropped
# to the client's window. Builds nothing: the client (build/tolvo-vpn unless given) and the
# stand-in service (build-bench/bench/screenshot_service, `make bench`) must exist.
#   scripts/screenshot.sh [client] [output png] [tab: 0 main, 1 servers, 2 subscriptions, 3 settings]
# Runs as root: it takes a network namespace of its own, where the service's panel address is put
# on loopback and the client's fixed ports meet no other client.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
client=$(realpath "${1:-$root/build/tolvo-vpn}")
out=$(realpath -m "${2:-$root/docs/window.png}")
tab=${3:-0}
service=${TOLVO_SCREENSHOT_SERVICE:-$root/build-bench/bench/screenshot_service}
for b in "$client" "$service"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 2; }; done
for p in Xvfb openbox xdotool xwininfo import setcap curl jq ip unshare; do
  command -v "$p" >/dev/null || { echo "no $p" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (a network namespace of its own)" >&2; exit 2; }

if [ -z "${TOLVO_SCREENSHOT_NETNS:-}" ]; then
  exec unshare -n env TOLVO_SCREENSHOT_NETNS=1 TOLVO_SCREENSHOT_SERVICE="$service" \
    "$0" "$client" "$out" "$tab"
fi
ip link set lo up
ip addr add 192.0.2.11/32 dev lo

. "$(dirname "$0")/x-session.sh"

home="$work/home"
mkdir -p "$home"
"$service" "$home" >"$work/service.out" 2>"$work/service.err" &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/service.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/service.out" || { cat "$work/service.err" >&2; exit 1; }
# The core's capabilities as the TUN preparation leaves them, so the status line is the idle one.
setcap cap_net_admin,cap_net_raw+ep "$home/.tolvo-vpn-client/xray/xray"

tree="$work/tree.json"
HOME=$home XDG_CONFIG_HOME=$home/.config GSETTINGS_BACKEND=keyfile TZ=UTC TOLVO_UI_TREE=$tree \
  "$client" >"$work/client.log" 2>&1 &
pids+=($!)

# The window, then the subscription's servers and account in it.
wid=
for _ in $(seq 300); do
  wid=$(xdotool search --onlyvisible --name '^TOLVO-VPN$' 2>/dev/null | head -n1) && [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || { echo "no window" >&2; cat "$work/client.log" >&2; exit 1; }
api() {
  curl -s -H "X-TOLVO-Token: $(cat "$home/.tolvo-vpn-client/api_token")" "http://127.0.0.1:17888$1" "${@:2}"
}
until_state() {
  for _ in $(seq 120); do
    api /api/state | jq -e "$1" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  echo "the state never held $1" >&2
  api /api/state >&2
  exit 1
}
until_state '(.nodes | length) == 4 and (.account_plan | startswith("Тариф: ")) and
  (.account_plan | contains("загрузка") | not)'
# The servers' pings, as the servers tab's button asks for them.
api /api/ping -X POST -H 'Content-Type: application/json' -d '{}' >/dev/null
until_state '(.latency_ms | length) == 4'

# The tab, through a click where the widget tree says its button is, until the tree says it shows.
tabs() { jq -c '[.. | objects | select(.name? == "tabs")][0]' "$tree" 2>/dev/null; }
for _ in 1 2 3 4 5; do
  [ "$(tabs | jq -r .selected)" = "$tab" ] && break
  read -r x y w h < <(tabs | jq -r ".buttons[$tab] | map(floor) | @tsv")
  xdotool mousemove --window "$wid" $((x + w / 2)) $((y + h / 2)) click 1
  sleep 1
done
[ "$(tabs | jq -r .selected)" = "$tab" ] || { echo "tab $tab never shown: $(tabs)" >&2; exit 1; }
sleep 3  # a few polls, so every line shows the latest state

# Where the client's window lies on the root window (the frame around it left out).
geo() { xwininfo -id "$wid" | sed -n "s/^ *$1: *\([0-9]*\).*/\1/p"; }
x=$(geo "Absolute upper-left X") y=$(geo "Absolute upper-left Y") w=$(geo Width) h=$(geo Height)
mkdir -p "$(dirname "$out")"
import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
echo "$out: ${w}x${h}"
