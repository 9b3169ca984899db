#!/bin/sh
# Makes the updater's Windows test fixtures on the build machine:
#   make_win_fixtures.sh OUT_DIR record_args.nsi
# a throwaway key pair, the recording installer and a package that is no
# installer, each with its minisign signature.
set -eu
out=$1
nsi=$2
mkdir -p "$out"
rm -f "$out"/*.minisig
minisign -G -W -f -p "$out/key.pub" -s "$out/key.sec" >/dev/null
makensis -V1 -DOUT="$out/record-args.exe" "$nsi" >/dev/null
printf 'This is a text file, not an installer.\n' > "$out/not-an-installer.txt"
for f in record-args.exe not-an-installer.txt; do
  minisign -S -s "$out/key.sec" -m "$out/$f" -t "version:1.6.0 file:$f product:com.lumora.desktop" >/dev/null
done
