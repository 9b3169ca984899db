#!/usr/bin/env bash
# tools/release/release-windows.sh on an installer built elsewhere, with a
# throwaway key pair: latest.json holds both Windows entries, and each entry's
# signature verifies against the public key; a mismatched key is refused.
# An installer announced under another version than its own is refused.
#   release_test.sh INSTALLER RELEASE_SCRIPT VERSION (the installer's own)
set -euo pipefail
installer=$1 release=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -G -W -f -p "$work/other.pub" -s "$work/other.sec" >/dev/null

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$release" --key "$work/key.sec" --pubkey "$work/key.pub" --base-url https://music.example/downloads \
  --out "$work/out" --installer "$installer" --version "$version" --notes "Test release" >/dev/null
name=$(basename "$installer")
feed=$work/out/latest.json
[ "$(node -p 'Object.keys(require(process.argv[1]).platforms).sort().join(",")' "$feed")" = "windows-x86_64,windows-x86_64-nsis" ] ||
  fail "platform entries: $(cat "$feed")"
[ "$(node -p 'require(process.argv[1]).version' "$feed")" = "$version" ] || fail "version in latest.json"
for key in windows-x86_64 windows-x86_64-nsis; do
  url=$(node -p "require(process.argv[1]).platforms['$key'].url" "$feed")
  [ "$url" = "https://music.example/downloads/$name" ] || fail "$key url $url"
  node -p "require(process.argv[1]).platforms['$key'].signature" "$feed" | base64 -d > "$work/$key.minisig"
  out=$(minisign -V -p "$work/key.pub" -m "$work/out/$name" -x "$work/$key.minisig" 2>&1) || fail "$key signature does not verify"
  grep -qx "Trusted comment: version:$version file:$name product:com.lumora.desktop" <<<"$out" || fail "$key trusted comment: $out"
  minisign -Vq -p "$work/other.pub" -m "$work/out/$name" -x "$work/$key.minisig" 2>/dev/null && fail "$key verifies with another key"
done

# The installer is $version: announcing it as any other version stops the release.
for other in 99.0.0 "$version-rc.1" 1.0.0; do
  if "$release" --key "$work/key.sec" --pubkey "$work/key.pub" --base-url https://music.example/downloads \
       --out "$work/out-$other" --installer "$installer" --version "$other" >/dev/null 2>&1; then
    fail "a $version installer was released as $other"
  fi
  [ ! -e "$work/out-$other/latest.json" ] || fail "a feed was written for $other"
done

# Signing with a key whose public half is not the one given must stop the release.
if "$release" --key "$work/other.sec" --pubkey "$work/key.pub" --base-url https://music.example/downloads \
     --out "$work/out2" --installer "$installer" --version 1.6.0 >/dev/null 2>&1; then
  fail "a release signed with the wrong key was accepted"
fi

[ "$failures" -eq 0 ] || exit 1
echo "release feed: all checks passed"
