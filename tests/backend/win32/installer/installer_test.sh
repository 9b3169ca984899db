#!/usr/bin/env bash
# The NSIS installer under wine64, one case per call:
#   installer_test.sh webview2|install_uninstall|update|update_unseen_runtime
# Environment (set by ctest):
#   INSTALLER_CHECKED  an installer with the WebView2 runtime check (as released)
#   INSTALLER_A        a test-only installer (check left out) around stand-in build "a"
#   INSTALLER_B        the same around stand-in build "b"
#   INSTALLER_B_CHECKED  stand-in build "b" with the runtime check kept
#   STANDIN_A, STANDIN_B, STANDIN_LOADER  the files those installers carry
#   LUMORA_VERSION     the version the installers carry
#   TEST_PREFIX        the wine prefix of these tests (made by scripts/wine-run)
#   WINE_RUN           scripts/wine-run
# The cases share the prefix and its install location: ctest runs them one at a time.
set -euo pipefail

case_name=$1
wine=${LUMORA_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
export WINEPREFIX=$TEST_PREFIX WINEDEBUG=-all WINEARCH=win64
# No menu entries on the host for the shortcut the installer makes.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

work=$(mktemp -d)
standin_dir=$work/standin
mkdir -p "$standin_dir"
export LUMORA_STANDIN_DIR="Z:$standin_dir"

user_dir=$WINEPREFIX/drive_c/users/$(id -un)
local_dir=$user_dir/AppData/Local
roaming_dir=$user_dir/AppData/Roaming
install_dir=$local_dir/Programs/Lumora
win_install_dir="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Lumora"
shortcut="$roaming_dir/Microsoft/Windows/Start Menu/Programs/Lumora.lnk"
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.lumora.desktop'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
aumid_key='HKCU\Software\Classes\AppUserModelId\com.lumora.desktop'
wv2_client='Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

finish() {
  # Everything this case started in the prefix ends with it.
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

win() { "$wine" "$@"; }
# reg_value KEY NAME: the value's data, or nothing when it is missing.
reg_value() {
  local out; out=$(win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r') || return 1
  sed -n "s/^    $2    REG_[A-Z_]*    //p" <<<"$out" | grep ''
}
reg_key_exists() { win reg query "$1" >/dev/null 2>&1; }

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(($1 * 10)); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}
absent() { [ ! -e "$1" ]; }

# A clean prefix: no install, no data, no entries, no runtime registration.
reset() {
  # scripts/wine-run makes the prefix on first use (the stand-in, without its
  # folder, ends at once).
  [ -f "$WINEPREFIX/.lumora-ready" ] || LUMORA_WINEPREFIX=$WINEPREFIX LUMORA_STANDIN_DIR= "$WINE_RUN" "$STANDIN_A" || true
  rm -rf "$install_dir" "$local_dir/com.lumora.desktop" "$roaming_dir/com.lumora.desktop" "$shortcut"
  cat > "$work/reset.reg" <<EOF
Windows Registry Editor Version 5.00

[-HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.lumora.desktop]
[-HKEY_CURRENT_USER\\Software\\${wv2_client}]
[-HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\${wv2_client}]
[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]
"com.lumora.desktop"=-
"other.app"=-
EOF
  win regedit /s "Z:$work/reset.reg"
}

# install INSTALLER ARGS...: runs it, leaves its exit status in $status.
install() { local setup=$1; shift; status=0; win "$setup" "$@" || status=$?; }

# The program, its loader and the updater's record, as installer A puts them.
installed_as() {
  cmp -s "$install_dir/lumora.exe" "$1" && cmp -s "$install_dir/WebView2Loader.dll" "$STANDIN_LOADER" &&
    [ "$(tr -d '\r\n' < "$install_dir/install-kind")" = nsis ] && [ -f "$install_dir/uninstall.exe" ]
}

# Waits for a silent uninstall: it goes on from a copy in the temporary
# folder after uninstall.exe returns; the program's folder goes last.
uninstall() {
  win "$install_dir/uninstall.exe" /S "$@" || true
  wait_for 30 absent "$install_dir" || fail "the uninstaller did not remove $install_dir"
}

case_webview2() {
  # The runtime is looked for where its own installer registers it; missing,
  # empty or 0.0.0.0 means absent. The check refuses with exit code 3 and
  # installs nothing (wine has no runtime, so "none" is the default here).
  local rows=(
    "none||refuse"
    "HKCU\\Software\\$wv2_client|0.0.0.0|refuse"
    "HKLM\\SOFTWARE\\WOW6432Node\\$wv2_client||refuse"
    "HKCU\\Software\\$wv2_client|120.0.2210.91|install"
    "HKLM\\SOFTWARE\\WOW6432Node\\$wv2_client|120.0.2210.91|install"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r key version expect <<<"$row"
    reset
    [ "$key" = none ] || win reg add "$key" /v pv /d "$version" /f >/dev/null
    install "$INSTALLER_CHECKED" /S
    if [ "$expect" = refuse ]; then
      check "runtime '$key' pv='$version': refused with exit code 3" [ "$status" -eq 3 ]
      check "runtime '$key' pv='$version': nothing installed" absent "$install_dir"
      check "runtime '$key' pv='$version': no uninstall entry" eval '! reg_key_exists "$uninst_key"'
    else
      check "runtime '$key' pv='$version': installed" [ "$status" -eq 0 -a -f "$install_dir/lumora.exe" ]
    fi
  done
}

case_install_uninstall() {
  reset
  install "$INSTALLER_A" /S
  check "silent install exits 0" [ "$status" -eq 0 ]
  check "program, loader, install-kind and uninstaller in place" installed_as "$STANDIN_A"
  check "Start-menu shortcut" [ -s "$shortcut" ]
  local rows=(
    "DisplayName|Lumora"
    "DisplayVersion|$LUMORA_VERSION"
    "Publisher|Lumora"
    "UninstallString|\"$win_install_dir\\uninstall.exe\""
    "QuietUninstallString|\"$win_install_dir\\uninstall.exe\" /S"
    "InstallLocation|$win_install_dir"
    "DisplayIcon|\"$win_install_dir\\lumora.exe\",0"
    "NoModify|0x1"
    "NoRepair|0x1"
  )
  for row in "${rows[@]}"; do
    IFS='|' read -r name want <<<"$row"
    got=$(reg_value "$uninst_key" "$name" || echo '<missing>')
    check "uninstall entry $name = $want (got $got)" [ "$got" = "$want" ]
  done
  size=$(reg_value "$uninst_key" EstimatedSize || echo 0)
  check "uninstall entry EstimatedSize is the folder's size in KB (got $size)" [ $((size)) -ge $(( ($(stat -c %s "$STANDIN_A") ) / 1024 )) ]

  # The user's data, the launch-at-login entry, and another program's entry.
  mkdir -p "$local_dir/com.lumora.desktop/EBWebView" "$roaming_dir/com.lumora.desktop"
  echo profile > "$local_dir/com.lumora.desktop/EBWebView/Cookies"
  echo '{}' > "$roaming_dir/com.lumora.desktop/settings.json"
  win reg add "$run_key" /v com.lumora.desktop /d "\"$win_install_dir\\lumora.exe\" --minimized" /f >/dev/null
  win reg add "$run_key" /v other.app /d 'C:\other.exe' /f >/dev/null
  # What the program registers for its AppUserModelID when it starts.
  win reg add "$aumid_key" /v DisplayName /d Lumora /f >/dev/null

  uninstall
  check "uninstall: Start-menu shortcut removed" absent "$shortcut"
  check "uninstall: uninstall entry removed" eval '! reg_key_exists "$uninst_key"'
  check "uninstall: launch-at-login entry removed" eval '! reg_value "$run_key" com.lumora.desktop >/dev/null'
  check "uninstall: the AppUserModelID's display name removed" eval '! reg_key_exists "$aumid_key"'
  check "uninstall: other programs' launch entries kept" eval 'reg_value "$run_key" other.app >/dev/null'
  check "uninstall: the user's data kept" [ -f "$local_dir/com.lumora.desktop/EBWebView/Cookies" -a -f "$roaming_dir/com.lumora.desktop/settings.json" ]

  install "$INSTALLER_A" /S
  check "reinstall exits 0" [ "$status" -eq 0 ]
  # An engine process of the program just ended still holds the profile for
  # a moment: the purge waits for it rather than leaving the data behind.
  mkdir -p "$local_dir/com.lumora.desktop/EBWebView"
  echo profile > "$local_dir/com.lumora.desktop/EBWebView/Cookies"
  cp "$STANDIN_A" "$work/engine.exe"
  LUMORA_STANDIN_HOLD="C:\\users\\$(id -un)\\AppData\\Local\\com.lumora.desktop\\EBWebView\\Cookies" \
    win "Z:$work/engine.exe" --holding &
  wait_for 20 grep -q 'args=--holding' "$standin_dir/starts.txt" || fail "the profile's holder never started"
  local holder_pid; holder_pid=$(starts | sed -n 's/.* pid=\([0-9]*\) .*args=--holding$/\1/p')
  ( sleep 2; touch "$standin_dir/quit-$holder_pid" ) &
  uninstall /PURGE
  check "uninstall /PURGE: local data removed" absent "$local_dir/com.lumora.desktop"
  check "uninstall /PURGE: roaming data removed" absent "$roaming_dir/com.lumora.desktop"
  check "uninstall /PURGE: shortcut and entry removed" eval 'absent "$shortcut" && ! reg_key_exists "$uninst_key"'
}

# The stand-in's start records, one line each.
starts() { cat "$standin_dir/starts.txt" 2>/dev/null || true; }
start_count_is() { [ "$(starts | wc -l)" -eq "$1" ]; }

case_update() {
  reset
  install "$INSTALLER_A" /S
  [ "$status" -eq 0 ] || { fail "install before the update: exit $status"; return; }

  # The installed copy runs, as the one that starts the updater.
  win "$win_install_dir\\lumora.exe" --first &
  wait_for 20 start_count_is 1 || { fail "the installed stand-in did not start"; return; }
  local old_pid; old_pid=$(starts | sed -n '1s/.* pid=\([0-9]*\) .*/\1/p')

  # An ordinary silent install does not touch a running copy.
  install "$INSTALLER_B" /S
  check "plain silent install while Lumora runs: exit code 2" [ "$status" -eq 2 ]
  check "plain silent install while Lumora runs: files untouched" installed_as "$STANDIN_A"

  # The updater's call: it must wait for the running copy to end.
  # wine quotes an argument with a space on the Windows command line, as the
  # updater does: the installer gets /ARGS --minimized "--profile=two words".
  win "$INSTALLER_B" /S /UPDATE /ARGS --minimized "--profile=two words" &
  local setup_pid=$!
  sleep 3
  check "update: the installer waits while the old copy runs" kill -0 "$setup_pid"
  check "update: the old files stay while it runs" installed_as "$STANDIN_A"
  touch "$standin_dir/quit-$old_pid"
  status=0
  wait "$setup_pid" || status=$?
  check "update: exit code 0" [ "$status" -eq 0 ]
  check "update: the new files are installed" installed_as "$STANDIN_B"
  check "update: the new version started" wait_for 20 start_count_is 2
  local line; line=$(starts | sed -n 2p | tr -d '\r')
  restarted_as_updated() { [[ "$line" == "build=b pid="*" exe=$win_install_dir\\lumora.exe args=--minimized|--profile=two words" ]]; }
  check "update: restarted as the installed program with the updater's arguments ($line)" restarted_as_updated
}

case_update_unseen_runtime() {
  # The updater's call where the runtime check finds no runtime (wine has
  # none; on Windows a registration the check misreads). The copy that started
  # the update ran on the runtime, and it has ended by the time the installer
  # goes on: quitting there would leave nothing running.
  reset
  install "$INSTALLER_A" /S
  [ "$status" -eq 0 ] || { fail "install before the update: exit $status"; return; }
  win "$win_install_dir\\lumora.exe" --first &
  wait_for 20 start_count_is 1 || { fail "the installed stand-in did not start"; return; }
  local old_pid; old_pid=$(starts | sed -n '1s/.* pid=\([0-9]*\) .*/\1/p')

  win "$INSTALLER_B_CHECKED" /S /UPDATE /ARGS --minimized &
  local setup_pid=$!
  # The old copy ends itself right after starting the installer.
  touch "$standin_dir/quit-$old_pid"
  status=0
  wait "$setup_pid" || status=$?
  check "update without a runtime entry: exit code 0 (got $status)" [ "$status" -eq 0 ]
  check "update without a runtime entry: the new files are installed" installed_as "$STANDIN_B"
  check "update without a runtime entry: Lumora started again" wait_for 20 start_count_is 2
  local line; line=$(starts | sed -n 2p | tr -d '\r')
  restarted() { [[ "$line" == "build=b pid="*" exe=$win_install_dir\\lumora.exe args=--minimized" ]]; }
  check "update without a runtime entry: restarted as the installed program with the updater's arguments ($line)" restarted
}

"case_$case_name"
if [ "$failures" -ne 0 ]; then
  echo "$case_name: $failures check(s) failed" >&2
  exit 1
fi
echo "$case_name: all checks passed"
