#!/usr/bin/env bash
# One command for a Windows release: builds the NSIS installer with the
# publisher's public key, signs it and writes latest.json with the entries
# windows-x86_64-nsis and windows-x86_64 (make-feed.mjs), then checks the
# signature against the public key the program was built with.
#
#   tools/release/release-windows.sh --key SECRET_KEY --pubkey PUBLIC_KEY \
#       --base-url https://music.example/downloads --out dist/release-1.6.0 \
#       [--origin https://music.example] [--notes TEXT] [--build-dir DIR]
#
# On a signing machine that did not build: --installer FILE --version X signs
# an installer built elsewhere (no build; the public key is still checked).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: release-windows.sh --key SECRET_KEY --pubkey PUBLIC_KEY --base-url URL --out DIR [--origin URL] [--notes TEXT] [--build-dir DIR] [--installer FILE --version X]"

key="" pubkey="" base_url="" out="" origin="" notes="" build_dir=$root/build/release-windows installer="" version=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$1 needs a value
$usage" >&2; exit 2; }
  case $1 in
    --key) key=$2 ;;
    --pubkey) pubkey=$2 ;;
    --base-url) base_url=$2 ;;
    --out) out=$2 ;;
    --origin) origin=$2 ;;
    --notes) notes=$2 ;;
    --build-dir) build_dir=$2 ;;
    --installer) installer=$2 ;;
    --version) version=$2 ;;
    *) echo "unknown option $1
$usage" >&2; exit 2 ;;
  esac
  shift 2
done
for need in key pubkey base_url out; do
  [ -n "${!need}" ] || { echo "--${need//_/-} is required
$usage" >&2; exit 2; }
done
[ -f "$pubkey" ] || { echo "release: no public key at $pubkey" >&2; exit 1; }

if [ -z "$installer" ]; then
  [ -z "$version" ] || { echo "release: --version goes with --installer; a build takes the project's version" >&2; exit 2; }
  configure=(cmake --preset windows -B "$build_dir" "-DLUMORA_UPDATE_PUBKEY=$(base64 -w0 "$pubkey")")
  [ -z "$origin" ] || configure+=("-DLUMORA_SERVICE_ORIGIN=$origin")
  (cd "$root" && "${configure[@]}" >/dev/null)
  if ! grep -q '^lumora_installer' <(cmake --build "$build_dir" --target help 2>/dev/null | sed 's/:.*//'); then
    echo "release: this build has no lumora.exe target yet, so no release installer" >&2
    exit 1
  fi
  cmake --build "$build_dir" --target lumora_installer
  payload=$(ls "$build_dir"/Lumora_*_x64-setup.exe.payload | head -1)
  installer=$(sed -n 's/^installer=//p' "$payload")
  version=$(sed -n 's/^version=//p' "$payload")
  "$root/tools/release/sizes.sh" "$payload"
else
  [ -n "$version" ] || { echo "--version is required with --installer" >&2; exit 2; }
fi
# An installer announced under another version than its own would install a
# version below the feed's, and copies would find the same update at every start.
own=$(node "$root/tools/release/installer-version.mjs" "$installer") || exit 1
if [ "$own" != "$version" ]; then
  echo "release: $(basename "$installer") is version $own, not $version" >&2
  exit 1
fi

feed_args=(--version "$version" --key "$key" --base-url "$base_url" --out "$out" --installer "$installer")
[ -z "$notes" ] || feed_args+=(--notes "$notes")
node "$root/tools/release/make-feed.mjs" "${feed_args[@]}"

# A release signed with another key than the one built in would never install.
published=$out/$(basename "$installer")
if ! minisign -Vq -p "$pubkey" -m "$published" -x "$published.minisig"; then
  echo "release: the signature does not verify with $pubkey; do not publish $out" >&2
  exit 1
fi
node -e '
  const feed = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  for (const k of ["windows-x86_64", "windows-x86_64-nsis"])
    if (!feed.platforms[k]) { console.error(`release: latest.json lacks ${k}`); process.exit(1); }
' "$out/latest.json"
echo "release $version ready in $out: upload $(basename "$installer") first, then latest.json"
