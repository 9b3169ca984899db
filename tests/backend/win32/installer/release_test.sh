#!/usr/bin/env bash
# tools/release/release-windows.sh on an installer built elsewhere, with a
# throwaway key pair: latest.json holds both Windows entries, and each entry's
# signature verifies against the public key; a mismatched key is refused.
#   release_test.sh INSTALLER RELEASE_SCRIPT
set -euo pipefail
installer=$1 release=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -G -W -f -p "$work/other.pub" -s "$work/other.sec" >/dev/null

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$release" --key "$work/key.sec" --pubkey "$work/key.pub" --base-url https://music.example/downloads \
  --out "$work/out" --installer "$installer" --version 1.6.0 --notes "Test release" >/dev/null
name=$(basename "$installer")
feed=$work/out/latest.json
[ "$(node -p 'Object.keys(require(process.argv[1]).platforms).sort().join(",")' "$feed")" = "windows-x86_64,windows-x86_64-nsis" ] ||
  fail "platform entries: $(cat "$feed")"
[ "$(node -p 'require(process.argv[1]).version' "$feed")" = 1.6.0 ] || fail "version in latest.json"
for key in windows-x86_64 windows-x86_64-nsis; do
  url=$(node -p "require(process.argv[1]).platforms['$key'].url" "$feed")
  [ "$url" = "https://music.example/downloads/$name" ] || fail "$key url $url"
  node -p "require(process.argv[1]).platforms['$key'].signature" "$feed" | base64 -d > "$work/$key.minisig"
  out=$(minisign -V -p "$work/key.pub" -m "$work/out/$name" -x "$work/$key.minisig" 2>&1) || fail "$key signature does not verify"
  grep -q "version:1.6.0 file:$name" <<<"$out" || fail "$key trusted comment: $out"
  minisign -Vq -p "$work/other.pub" -m "$work/out/$name" -x "$work/$key.minisig" 2>/dev/null && fail "$key verifies with another key"
done

# Signing with a key whose public half is not the one given must stop the release.
if "$release" --key "$work/other.sec" --pubkey "$work/key.pub" --base-url https://music.example/downloads \
     --out "$work/out2" --installer "$installer" --version 1.6.0 >/dev/null 2>&1; then
  fail "a release signed with the wrong key was accepted"
fi

[ "$failures" -eq 0 ] || exit 1
echo "release feed: all checks passed"
