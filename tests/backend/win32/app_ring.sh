#!/usr/bin/env bash
# One case of the Lumora-on-Windows ring (app_test.cpp): serves the update
# feed on the ring program's service address when the case needs one, then
# runs the case under wine64 on a private X display.
#
#   app_ring.sh CASE    (environment: APP_TEST, RING_INSTALLER, RING_KEY,
#                        RING_PORT, NODE, MAKE_FEED, WINE_RUN)
set -euo pipefail
case=$1
work=$(mktemp -d)
server=""
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export LUMORA_RING_DIR=$work
case $case in
  StartScreenInstallsAnUpdateAndEnds | UpdateLoopAnnouncesOnTheServicePageFromItsThread | \
  StartScreenRefusesAnOldReleaseUnderANewerFeed)
    # Version 9.9.9, signed with the ring's key, its installer the stand-in.
    # Or a genuine release of 1.0.0 whose feed was made to say 99.0.0.
    version=9.9.9
    [ "$case" != StartScreenRefusesAnOldReleaseUnderANewerFeed ] || version=1.0.0
    cp "$RING_INSTALLER" "$work/Lumora_${version}_x64-setup.exe"
    "$NODE" "$MAKE_FEED" --version $version --key "$RING_KEY" --base-url "http://127.0.0.1:$RING_PORT/downloads" \
      --out "$work/www/downloads" --installer "$work/Lumora_${version}_x64-setup.exe" >/dev/null
    if [ $version = 1.0.0 ]; then
      "$NODE" -e '
        const fs = require("fs"), f = process.argv[1], feed = JSON.parse(fs.readFileSync(f, "utf8"));
        feed.version = "99.0.0";
        fs.writeFileSync(f, JSON.stringify(feed));
      ' "$work/www/downloads/latest.json"
    fi
    python3 -m http.server "$RING_PORT" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$RING_PORT") 2>/dev/null && break
      sleep 0.1
    done
    ;;
esac
export LM_UPDATE_EVERY=10
xvfb-run -a "$WINE_RUN" "$APP_TEST" --gtest_filter="LumoraOnWindows.$case"
