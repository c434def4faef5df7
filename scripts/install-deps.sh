#!/usr/bin/env bash
# Installs every Debian package that the build, the client and the tests need. Safe to run again.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config git ccache
  # libraries
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libmicrohttpd-dev libcpp-httplib-dev libarchive-dev
  libsdbus-c++-dev libglfw3-dev libgl-dev libx11-dev libxfixes-dev libimgui-dev libstb-dev
  fonts-dejavu-core libhowardhinnant-date-dev tzdata
  # the window's glyphs beyond its embedded font: the machine's fonts through fontconfig and
  # FreeType, colour emoji, and a CJK face for the other-script window tests
  libfontconfig-dev libfreetype-dev fonts-noto-color-emoji fonts-droid-fallback
  # the client opens links in the browser through the desktop's opener
  xdg-utils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang with libFuzzer
  clang-14 libclang-rt-14-dev
  # the format and layout checks of the test run
  clang-format-14 python3
  # test hosts: window, session bus, namespaces, capabilities, desktop settings
  xvfb openbox xauth xdotool imagemagick dbus dbus-x11 iproute2 libcap2-bin libglib2.0-bin
  gsettings-desktop-schemas desktop-file-utils zip unzip procps
  # pins cross-checked with the openssl tool; a Russian locale built for the formatting tests
  openssl locales
  # clipboard readers, run against Xvfb
  xclip xsel
  # the screen size the client reads; a notifier and its daemon, so the alert tests run both ways
  x11-utils libnotify-bin dunst
  # a real tray host for the tray icon's tests: xfce4-panel's status tray with its settings store
  xfce4-panel xfconf
  # the censored network of the client's tests: a resolver that lies, inside the test's namespaces
  dnsmasq-base
  # web traffic through the core's proxies in the end-to-end test; the README's screenshot
  # (scripts/screenshot.sh) asks the control API and reads the widget tree
  curl jq
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
