#!/usr/bin/env bash
# Shows Lumora the way a desktop does: under a private X display with openbox
# and a tint2 panel whose task list carries Lumora's button, with the window on
# the demo service's page. Writes BUILD/screenshots/panel.png (the screen) and
# panel-task.png (the task button and the window's title bar, four times
# larger, pixels kept sharp).
# Usage: tools/screenshots/panel.sh [BUILD]   (default build/linux; needs the
# lumora_e2e target built: it is the program pointed at the local demo service)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build/linux}" && pwd)
bin=$build/tests/lumora_e2e
[ -x "$bin" ] || { echo "panel.sh: build lumora_e2e first ($bin)" >&2; exit 1; }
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
Xvfb "$display" -screen 0 1440x940x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display

cat > "$scratch/tint2rc" <<'RC'
# Background 1: the panel. Background 2: the active task. Background 3: other tasks.
rounded = 0
border_width = 0
background_color = #1d1b24 100
border_color = #000000 0

rounded = 4
border_width = 1
background_color = #3a3446 100
border_color = #e8b04b 60

rounded = 4
border_width = 0
background_color = #2a2733 100
border_color = #000000 0

panel_items = TC
panel_size = 100% 40
panel_margin = 0 0
panel_padding = 6 4 6
panel_position = bottom center horizontal
panel_layer = top
panel_background_id = 1
wm_menu = 0
panel_dock = 0
strut_policy = follow_size

taskbar_mode = single_desktop
taskbar_padding = 0 0 6
taskbar_background_id = 0
taskbar_active_background_id = 0

task_icon = 1
task_text = 1
task_centered = 0
task_maximum_size = 240 32
task_padding = 8 4 8
task_font = DejaVu Sans 10
task_font_color = #f4ece1 100
task_active_font_color = #ffffff 100
task_background_id = 3
task_active_background_id = 2

time1_format = %H:%M
time1_font = DejaVu Sans 10
clock_font_color = #f4ece1 100
clock_padding = 8 0
clock_background_id = 0
RC

openbox >/dev/null 2>&1 & pids+=($!)
sleep 0.5
tint2 -c "$scratch/tint2rc" >/dev/null 2>&1 & pids+=($!)

node "$repo/tools/demo-service/server.js" --port "$port" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do curl -sf "http://localhost:$port/" >/dev/null 2>&1 && break; sleep 0.1; done

HOME=$scratch XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache \
  XDG_RUNTIME_DIR=$scratch "$bin" >/dev/null 2>&1 & pids+=($!)
win=""
for _ in $(seq 200); do
  win=$(xdotool search --onlyvisible --name '^Lumora$' 2>/dev/null | head -1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { echo "panel.sh: Lumora's window did not appear" >&2; exit 1; }
xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
xdotool windowmove --sync "$win" 60 40 >/dev/null 2>&1 || true
# The start screen hands over to the service's music page; let that paint.
for _ in $(seq 200); do
  curl -sf "http://localhost:$port/__demo/requests" | grep -q '"GET /music"' && break
  sleep 0.1
done
sleep 5

import -display "$display" -window root "$out/panel.png"
# The task button sits at the panel's left end, the window's icon at its title
# bar's left end: both in one zoomed strip.
convert "$out/panel.png" \( -clone 0 -crop 260x40+0+900 \) \( -clone 0 -crop 260x40+55+35 \) -delete 0 \
  -background '#000000' -append -filter point -resize 400% "$out/panel-task.png"
echo "$out/panel.png"
echo "$out/panel-task.png"
