#!/usr/bin/env node
// Prints the version an installer carries: the "ProductVersion" text of its
// version resource (the NSIS script's VIAddVersionKey), so that a release
// cannot announce an installer under another version than its own.
//
//   node tools/release/installer-version.mjs Lumora_1.6.0_x64-setup.exe
import fs from "node:fs";

// A String entry of VS_VERSIONINFO: wLength, wValueLength (in UTF-16 units),
// wType (1: text), the key, padding to 32 bits, then the value.
function productVersion(bytes) {
  const key = Buffer.from("ProductVersion\0", "utf16le");
  for (let at = bytes.indexOf(key); at >= 6; at = bytes.indexOf(key, at + 2)) {
    const start = at - 6;
    const length = bytes.readUInt16LE(start), units = bytes.readUInt16LE(start + 2), type = bytes.readUInt16LE(start + 4);
    const value = (at + key.length + 3) & ~3;
    if (type !== 1 || units < 2 || value + units * 2 > start + length || start + length > bytes.length) continue;
    const text = bytes.toString("utf16le", value, value + units * 2);
    if (!text.endsWith("\0")) continue;
    return text.slice(0, -1);
  }
  return null;
}

const file = process.argv[2];
if (!file || process.argv.length !== 3) {
  console.error("usage: installer-version.mjs INSTALLER");
  process.exit(2);
}
const version = productVersion(fs.readFileSync(file));
if (version === null) {
  console.error(`installer-version: ${file} carries no ProductVersion`);
  process.exit(1);
}
console.log(version);
