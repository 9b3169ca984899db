#!/usr/bin/env node
// Writes the signed update feed (latest.json) for one release.
//
//   node tools/release/make-feed.mjs --version 1.6.0 --key ~/keys/lumora.key \
//        --base-url https://music.example/downloads --out dist/ \
//        --installer dist/Lumora_1.6.0_x64-setup.exe [--installer dist/Lumora_1.6.0_x64.msi] \
//        [--notes "What changed"] [--product com.lumora.desktop]
//
// Each installer is signed with the minisign tool (prehashed, minisign's
// default) and listed under its platform key: windows-x86_64-nsis for an NSIS
// installer, windows-x86_64-msi for an MSI package (a zip holding one counts as
// that kind). The first installer is also listed under windows-x86_64, for
// copies whose installer kind is unknown. The trusted comment of each
// signature binds the installer to this release: "version:<version>
// file:<file name> product:<identifier>", which the updater reads back (the
// identifier is the build's own, from app/config/CMakeLists.txt, unless
// --product names another). The installers are copied to --out
// beside latest.json, as they must be published.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const USAGE = "usage: make-feed.mjs --version X --key SECRET_KEY --base-url URL --out DIR --installer FILE [--installer FILE] [--notes TEXT] [--product ID]";

function parseArgs(argv) {
  const opts = { installers: [] };
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${flag} needs a value\n${USAGE}`);
    if (flag === "--installer") opts.installers.push(value);
    else if (["--version", "--key", "--base-url", "--out", "--notes", "--product"].includes(flag)) opts[flag.slice(2)] = value;
    else throw new Error(`unknown option ${flag}\n${USAGE}`);
  }
  for (const need of ["version", "key", "base-url", "out"]) if (!opts[need]) throw new Error(`--${need} is required\n${USAGE}`);
  if (!opts.installers.length) throw new Error(`--installer is required\n${USAGE}`);
  return opts;
}

// The same strict form the updater reads (semver.org 2.0.0).
const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$/;

// The program's identifier, as the build configures it.
function buildIdentifier() {
  const config = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../app/config/CMakeLists.txt");
  const m = /^set\(LUMORA_IDENTIFIER "([^"\s]+)"\)$/m.exec(fs.readFileSync(config, "utf8"));
  if (!m) throw new Error(`no LUMORA_IDENTIFIER in ${config}`);
  return m[1];
}

// The installer kind, by content as the updater recognises it.
function kindOf(bytes, name) {
  if (bytes.length >= 0x40 && bytes.toString("latin1", 0, 2) === "MZ") {
    const pe = bytes.readUInt32LE(0x3c);
    if (pe + 4 <= bytes.length && bytes.toString("latin1", pe, pe + 4) === "PE\0\0") return "nsis";
  }
  if (bytes.length >= 512 && bytes.subarray(0, 8).equals(Buffer.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1]))) return "msi";
  if (bytes.length >= 4 && bytes.readUInt32LE(0) === 0x04034b50) {
    // A zip: its kind is that of the installer it holds, told by the entry's name.
    const names = bytes.toString("latin1");
    if (/\.msi/i.test(names)) return "msi";
    if (/\.exe/i.test(names)) return "nsis";
  }
  throw new Error(`${name} is neither an NSIS installer, an MSI package nor a zip holding one`);
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  if (!SEMVER.test(opts.version)) throw new Error(`--version ${opts.version} is not a semantic version`);
  const base = new URL(opts["base-url"].replace(/\/?$/, "/"));
  // The updater fetches packages over https only, plain http only from the
  // same machine (a local test service).
  const loopback = base.hostname === "localhost" || base.hostname === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(base.hostname);
  if (base.protocol !== "https:" && !(base.protocol === "http:" && loopback))
    throw new Error("--base-url must be an https address (plain http only on this machine)");
  const product = opts.product ?? buildIdentifier();
  if (!/^[!-~]+$/.test(product)) throw new Error(`--product ${product} must be printable ASCII without spaces`);
  fs.mkdirSync(opts.out, { recursive: true });

  const platforms = {};
  for (const file of opts.installers) {
    const name = path.basename(file);
    // The comment's fields are separated by single spaces.
    if (/[\s]/.test(name)) throw new Error(`${name}: an installer's file name may not hold white space`);
    const bytes = fs.readFileSync(file);
    const kind = kindOf(bytes, name);
    const published = path.join(opts.out, name);
    if (path.resolve(published) !== path.resolve(file)) fs.copyFileSync(file, published);
    const sigFile = `${published}.minisig`;
    fs.rmSync(sigFile, { force: true });
    // minisign asks for the key's password on the terminal when it has one.
    execFileSync("minisign", ["-S", "-s", opts.key, "-m", published, "-x", sigFile,
                              "-t", `version:${opts.version} file:${name} product:${product}`], { stdio: ["inherit", "ignore", "inherit"] });
    const entry = { url: new URL(encodeURIComponent(name), base).href, signature: fs.readFileSync(sigFile).toString("base64") };
    const key = `windows-x86_64-${kind}`;
    if (platforms[key]) throw new Error(`two installers of kind ${kind}`);
    platforms[key] = entry;
    if (!platforms["windows-x86_64"]) platforms["windows-x86_64"] = entry;
  }
  const feed = { version: opts.version };
  if (opts.notes) feed.notes = opts.notes;
  feed.pub_date = new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
  feed.platforms = platforms;
  fs.writeFileSync(path.join(opts.out, "latest.json"), JSON.stringify(feed, null, 2) + "\n");
  console.log(`wrote ${path.join(opts.out, "latest.json")} for ${opts.version}: ${Object.keys(platforms).join(", ")}`);
}

try {
  main();
} catch (e) {
  console.error(`make-feed: ${e.message}`);
  process.exit(1);
}
