#!/usr/bin/env bash
# sbom.sh PACKER TEMPLATE SCHEMA_DIR RELEASE_SBOM WORK: bills of materials and
# reports a program reads. `build --sbom` lists every payload file with its
# size and SHA-256, each program file's signature state (and signer), one
# with a version block as its product, version and company, the template
# and the packer, valid against CycloneDX 1.5's published
# schema, the same for the same inputs; `--json` reports agree with it and
# with the files; the release's own bill of materials is valid too.
set -euo pipefail
packer=$(realpath "$1") template=$(realpath "$2") schema=$(realpath "$3") release_sbom=$(realpath "$4") work=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/inner" "$work/app/lib"
cd "$work"
fail() { echo "sbom: $*" >&2; exit 1; }
validate() { /usr/bin/python3 -W ignore "$here/validate_sbom.py" "$schema" "$@"; }

# A program file with a version block (a launcher the packer made), a signed
# copy of it, the template (a program without one) and plain data.
cp "$template" inner/app.exe
"$packer" build inner app.exe -o app/Inner.exe -q --allow-unsigned --company "Brightwell Labs" --product "Inner Tool" \
  --version 2.3.4.5
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=Brightwell -days 2 -keyout key.pem -out cert.pem 2>/dev/null
osslsigncode sign -certs cert.pem -key key.pem -h sha256 -in app/Inner.exe -out app/lib/Signed.exe >/dev/null
cp "$template" app/app.exe
printf 'settings\n' >app/lib/settings.ini
# The same program as a DLL (its file header says so): a library.
/usr/bin/python3 - app/Inner.exe app/lib/Inner.dll <<'PY'
import struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
at = struct.unpack_from("<I", image, 0x3C)[0] + 4 + 18
struct.pack_into("<H", image, at, struct.unpack_from("<H", image, at)[0] | 0x2000)
open(sys.argv[2], "wb").write(image)
PY

"$packer" build app app.exe -o zephyr.exe -q --allow-unsigned --sbom zephyr.cdx.json --json \
  --arg '{APP_DIR}\lib\settings.ini' --arg '--quiet' --env 'ZEPHYR_HOME={APP_DIR}' >build.json
validate zephyr.cdx.json "$release_sbom"

/usr/bin/python3 - "$work" <<'PY'
import hashlib, json, pathlib, sys
work = pathlib.Path(sys.argv[1])
def fail(message):
    sys.exit(f"sbom: {message}")
sbom = json.loads((work / "zephyr.cdx.json").read_text())
report = json.loads((work / "build.json").read_text())
launcher = hashlib.sha256((work / "zephyr.exe").read_bytes()).hexdigest()
if report["sha256"] != launcher or sbom["metadata"]["component"]["hashes"][0]["content"] != launcher:
    fail("the launcher's digest is not the file's")
if report["ok"] is not True or report["mode"] != "per-run" or report["bytes"] != (work / "zephyr.exe").stat().st_size:
    fail(f"build's report is wrong: {report}")
def props(component):
    return {p["name"].split(":", 1)[1]: p["value"] for p in component.get("properties", [])}
# Each payload file by the record's name: its component's own name, or, for
# one named after its product, the place it was found.
files = {}
for c in sbom["components"]:
    if c["bom-ref"].startswith("file:"):
        files[props(c).get("file", c["name"])] = c
for name, path in {"app.exe": "app/app.exe", "Inner.exe": "app/Inner.exe", "lib\\Signed.exe": "app/lib/Signed.exe",
                   "lib\\Inner.dll": "app/lib/Inner.dll", "lib\\settings.ini": "app/lib/settings.ini"}.items():
    if name not in files:
        fail(f"{name} is not listed: {sorted(files)}")
    data = (work / path).read_bytes()
    if files[name]["hashes"][0]["content"] != hashlib.sha256(data).hexdigest() or props(files[name])["size"] != str(len(data)):
        fail(f"{name}: digest or size is not the file's")
# A program file with a version block is what a scanner matches: the
# product, its version and its company, the signer of a signature that
# holds, the file where it was found; one without stays a file.
def seen(name):
    c, p = files[name], props(files[name])
    occurrences = [o["location"] for o in c.get("evidence", {}).get("occurrences", [])]
    return (c["type"], c["name"], c.get("version"), c.get("supplier", {}).get("name"), c.get("publisher"),
            occurrences, p.get("signature"), p.get("signer"), p.get("file-version"))
expected = {
    "Inner.exe": ("application", "Inner Tool", "2.3.4.5", "Brightwell Labs", "Brightwell Labs", ["Inner.exe"],
                  "unsigned", None, "2.3.4.5"),
    "lib\\Signed.exe": ("application", "Inner Tool", "2.3.4.5", "Brightwell Labs", "Brightwell Labs",
                        ["lib\\Signed.exe"], "signed", "Brightwell", "2.3.4.5"),
    "lib\\Inner.dll": ("library", "Inner Tool", "2.3.4.5", "Brightwell Labs", "Brightwell Labs", ["lib\\Inner.dll"],
                       "unsigned", None, "2.3.4.5"),
    "app.exe": ("file", "app.exe", None, None, None, [], "unsigned", None, None),
    "lib\\settings.ini": ("file", "lib\\settings.ini", None, None, None, [], None, None, None),
}
for name, want in expected.items():
    if seen(name) != want:
        fail(f"{name}: {seen(name)}, not {want}")
launcher_properties = [(p["name"], p["value"]) for p in sbom["metadata"]["component"]["properties"]]
child_options = [p for p in launcher_properties if p[0] in ("payload-packer:argument", "payload-packer:environment")]
if child_options != [("payload-packer:argument", "{APP_DIR}\\lib\\settings.ini"), ("payload-packer:argument", "--quiet"),
                     ("payload-packer:environment", "ZEPHYR_HOME={APP_DIR}")]:
    fail(f"the launcher's fixed arguments and variable are not its properties, in order: {launcher_properties}")
if report["arguments"] != ["{APP_DIR}\\lib\\settings.ini", "--quiet"] or report["environment"] != ["ZEPHYR_HOME={APP_DIR}"]:
    fail(f"build's report has other fixed arguments: {report}")
template = next(c for c in sbom["components"] if c["bom-ref"] == "launcher-template")
if not template["hashes"][0]["content"] or sbom["metadata"]["tools"]["components"][0]["name"] != "payload-packer":
    fail("the template or the packer is not named")
print(f"sbom: {len(files)} files listed as they are, with versions and signatures")
PY

# The same inputs, the same document.
mkdir again
"$packer" build app app.exe -o again/zephyr.exe -q --allow-unsigned --sbom again/zephyr.cdx.json \
  --arg '{APP_DIR}\lib\settings.ini' --arg '--quiet' --env 'ZEPHYR_HOME={APP_DIR}'
cmp -s again/zephyr.cdx.json zephyr.cdx.json || { diff again/zephyr.cdx.json zephyr.cdx.json | head; fail "the same inputs gave another document"; }

# The other reports, and a failure reported as a document too.
"$packer" verify zephyr.exe --json | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["ok"] and r["files"] == 5 and r["checksum"] and r["errors"] == [], r'
"$packer" list zephyr.exe --json | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
assert [f["name"] for f in r["files"]][0] == "app.exe" and len(r["files"]) == 5, r'
"$packer" list --signatures zephyr.exe --json | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
states = {p["name"]: p["state"] for p in r["programs"]}
assert states["lib\\Signed.exe"] == "signed" and states["Inner.exe"] == "unsigned" and r["signed"] == 1, r'
payload_identity=$("$packer" identity zephyr.exe)
"$packer" identity zephyr.exe --json | /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["ok"] and r["sha256"] == sys.argv[1], r' "$payload_identity"
status=0
"$packer" verify missing.exe --json >missing.json 2>missing.err || status=$?
[ "$status" -eq 1 ] || fail "a failed verify ended with $status"
/usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["ok"] is False and r["errors"], r' missing.json
echo "sbom: build --sbom and --json reports hold"
rm -rf "$work"
