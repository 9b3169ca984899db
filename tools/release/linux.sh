#!/usr/bin/env bash
# One command for the Linux release: builds the program (RelWithDebInfo, the
# `linux` preset's settings) and its Debian package lumora_<version>_amd64.deb,
# then runs lintian on it and prints its size and dependencies.
#
#   tools/release/linux.sh [--out DIR] [--origin https://music.example]
#       [--pubkey PUBLIC_KEY] [--project-url https://lumora.example]
#       [--maintainer "Name <mail>"] [--build-dir DIR]
#
# Install it with `apt install ./lumora_<version>_amd64.deb`.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: linux.sh [--out DIR] [--origin URL] [--pubkey PUBLIC_KEY] [--project-url URL] [--maintainer TEXT] [--build-dir DIR]"

out=$root/dist build_dir=$root/build/release-linux origin="" pubkey="" project_url="" maintainer=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$1 needs a value
$usage" >&2; exit 2; }
  case $1 in
    --out) out=$2 ;;
    --origin) origin=$2 ;;
    --pubkey) pubkey=$2 ;;
    --project-url) project_url=$2 ;;
    --maintainer) maintainer=$2 ;;
    --build-dir) build_dir=$2 ;;
    *) echo "unknown option $1
$usage" >&2; exit 2 ;;
  esac
  shift 2
done

configure=(cmake --preset linux -B "$build_dir")
[ -z "$origin" ] || configure+=("-DLUMORA_SERVICE_ORIGIN=$origin")
[ -z "$project_url" ] || configure+=("-DLUMORA_PROJECT_URL=$project_url")
[ -z "$maintainer" ] || configure+=("-DLUMORA_MAINTAINER=$maintainer")
if [ -n "$pubkey" ]; then
  [ -f "$pubkey" ] || { echo "release: no public key at $pubkey" >&2; exit 1; }
  configure+=("-DLUMORA_UPDATE_PUBKEY=$(base64 -w0 "$pubkey")")
fi
(cd "$root" && "${configure[@]}" >/dev/null)
cmake --build "$build_dir" --target lumora
mkdir -p "$out"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
deb=$out/lumora_${version}_amd64.deb
[ -f "$deb" ] || { echo "release: cpack wrote no $deb" >&2; exit 1; }
lintian --fail-on error "$deb"
echo "$deb: $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Depends
