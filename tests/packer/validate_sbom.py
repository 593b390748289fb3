#!/usr/bin/python3
"""validate_sbom.py SCHEMA_DIR DOCUMENT...: each CycloneDX document against
the format's published JSON schema (bom-1.5, from the CycloneDX library's
npm package), with the schemas it refers to read from the same folder."""
import json
import pathlib
import sys

import jsonschema

schema_dir = pathlib.Path(sys.argv[1])
store = {}
for path in schema_dir.glob("*.schema.json"):
    schema = json.loads(path.read_text())
    store[path.name] = schema
    store["http://cyclonedx.org/schema/" + path.name] = schema
    if "$id" in schema:
        store[schema["$id"]] = schema
bom = store["bom-1.5.SNAPSHOT.schema.json"]
resolver = jsonschema.RefResolver(base_uri="file://" + str(schema_dir) + "/", referrer=bom, store=store)
validator = jsonschema.Draft7Validator(bom, resolver=resolver, format_checker=jsonschema.FormatChecker())
failed = False
for name in sys.argv[2:]:
    document = json.loads(pathlib.Path(name).read_text())
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
    for error in errors[:10]:
        print(f"{name}: {'/'.join(map(str, error.path))}: {error.message}", file=sys.stderr)
    failed = failed or bool(errors)
    if not errors:
        print(f"{name}: valid CycloneDX {document.get('specVersion')}, {len(document.get('components', []))} components")
sys.exit(1 if failed else 0)
