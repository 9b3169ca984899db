#!/usr/bin/env bash
# Shows Lumora in a real desktop's media controls: under a private X display
# and session bus, XFCE's panel with its PulseAudio plugin (which lists MPRIS
# players in its menu), the demo playing, the plugin's menu open. Writes
# BUILD/screenshots/media-panel.png (the screen) and media-panel-menu.png (the
# menu, twice as large).
# Usage: tools/screenshots/media-panel.sh [BUILD]   (default build/linux; needs
# the lumora_e2e target built: the program pointed at the local demo service)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build/linux}" && pwd)
bin=$build/tests/lumora_e2e
[ -x "$bin" ] || { echo "media-panel.sh: build lumora_e2e first ($bin)" >&2; exit 1; }
port=$(sed -n 's/^LUMORA_E2E_ORIGIN:STRING=http:\/\/localhost:\([0-9]*\)$/\1/p' "$build/CMakeCache.txt")
port=${port:-18787}
out=$build/screenshots
mkdir -p "$out"

# Only this picture needs a desktop panel; the tests do not.
need=()
for p in xfce4-panel xfce4-pulseaudio-plugin; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

scratch=$(mktemp -d)
pids=()
finish() {
  HOME=$scratch pulseaudio --kill 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap finish EXIT

export HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache
export XDG_RUNTIME_DIR=$scratch
width=1280
display=:$((300 + RANDOM % 500))
Xvfb "$display" -screen 0 ${width}x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display
dbus-daemon --session --nofork --nopidfile --address="unix:path=$scratch/bus" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -S "$scratch/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/bus

# One top panel: a spacer, then the PulseAudio plugin, which knows Lumora's
# player and finds its name and icon through the desktop entry.
conf=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$conf" "$XDG_CONFIG_HOME/gtk-3.0"
# The plugin's menu items carry the player's picture as a menu image, which
# GTK 3 hides unless asked.
printf '[Settings]\ngtk-menu-images=true\n' > "$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
cmake --install "$build" --prefix "$scratch/usr" >/dev/null
export XDG_DATA_DIRS=$scratch/usr/share:/usr/local/share:/usr/share
cat > "$conf/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="2"/><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-1" type="string" value="pulseaudio">
      <property name="enable-mpris" type="bool" value="true"/>
      <property name="mpris-players" type="string" value="com.lumora.desktop"/>
    </property>
  </property>
</channel>
XML

openbox >/dev/null 2>&1 & pids+=($!)
sleep 0.5
# A sound server with a null sink, so the plugin has a volume to show.
pulseaudio --start --exit-idle-time=-1 -n --load=module-null-sink --load=module-native-protocol-unix >/dev/null 2>&1 || true
xfce4-panel >/dev/null 2>&1 & pids+=($!)

node "$repo/tools/demo-service/server.js" --port "$port" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do curl -sf "http://localhost:$port/" >/dev/null 2>&1 && break; sleep 0.1; done
"$bin" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 200); do
  playerctl -p com.lumora.desktop metadata xesam:title >/dev/null 2>&1 && break
  sleep 0.1
done
playerctl -p com.lumora.desktop play-pause
# The cover is fetched and cached after the song starts.
for _ in $(seq 100); do
  playerctl -p com.lumora.desktop metadata mpris:artUrl >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 3
# The plugin sits at the panel's right end.
xdotool mousemove $((width - 16)) 16 click 1
sleep 2
import -display "$display" -window root "$out/media-panel.png"
convert "$out/media-panel.png" -crop 380x130+$((width - 380))+30 +repage -filter point -resize 200% "$out/media-panel-menu.png"
playerctl -p com.lumora.desktop metadata
echo "$out/media-panel.png"
echo "$out/media-panel-menu.png"
