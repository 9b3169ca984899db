#!/usr/bin/env bash
# The main window playing, for the AppStream file's first screenshot: Lumora
# under a private X display and session bus with openbox, on the demo
# service's page, a song started through its media controls (playerctl).
# Writes BUILD/screenshots/main-window-playing.png (the window alone); with
# --docs also docs/screenshots/linux-main-window.png. The mini player's and
# the tray menu's come from the end-to-end tests (docs/screenshots/).
# Usage: tools/screenshots/appstream.sh [--docs] [BUILD]   (default
# build/linux; needs the lumora_e2e target built: the program pointed at the
# local demo service)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
docs=0
[ "${1:-}" != --docs ] || { docs=1; shift; }
build=$(cd "${1:-$repo/build/linux}" && pwd)
bin=$build/tests/lumora_e2e
[ -x "$bin" ] || { echo "appstream.sh: build lumora_e2e first ($bin)" >&2; exit 1; }
port=$(sed -n 's/^LUMORA_E2E_ORIGIN:STRING=http:\/\/localhost:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
port=${port:-18787}
out=$build/screenshots
mkdir -p "$out"

scratch=$(mktemp -d)
pids=()
finish() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap finish EXIT

display=:$((300 + RANDOM % 500))
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display
dbus-daemon --session --nofork --nopidfile --address="unix:path=$scratch/bus" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -S "$scratch/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/bus
openbox >/dev/null 2>&1 & pids+=($!)
sleep 0.5

node "$repo/tools/demo-service/server.js" --port "$port" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do curl -sf "http://localhost:$port/" >/dev/null 2>&1 && break; sleep 0.1; done

mkdir -p "$scratch/config/pulse"
echo "autospawn = no" >"$scratch/config/pulse/client.conf"
HOME=$scratch XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache \
  XDG_RUNTIME_DIR=$scratch "$bin" >/dev/null 2>&1 & pids+=($!)
win=""
for _ in $(seq 200); do
  win=$(xdotool search --onlyvisible --name '^Lumora$' 2>/dev/null | head -1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "appstream.sh: Lumora's window did not appear" >&2; exit 1; }
for _ in $(seq 200); do
  playerctl -p com.lumora.desktop metadata xesam:title >/dev/null 2>&1 && break
  sleep 0.1
done
playerctl -p com.lumora.desktop play
for _ in $(seq 100); do
  [ "$(playerctl -p com.lumora.desktop status 2>/dev/null)" = Playing ] && break
  sleep 0.1
done
[ "$(playerctl -p com.lumora.desktop status 2>/dev/null)" = Playing ] || { echo "appstream.sh: the demo did not play" >&2; exit 1; }
# A few seconds in, so the progress bar has moved.
sleep 4
import -display "$display" -window "$win" "$out/main-window-playing.png"
echo "$out/main-window-playing.png: $(playerctl -p com.lumora.desktop metadata --format '{{title}} by {{artist}}')"
if [ "$docs" -eq 1 ]; then
  cp "$out/main-window-playing.png" "$repo/docs/screenshots/linux-main-window.png"
  echo "$repo/docs/screenshots/linux-main-window.png"
fi
