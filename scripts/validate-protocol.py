#!/usr/bin/env python3
"""Checks lines that `ferrylink serve` wrote against docs/protocol.schema.json.

Usage: validate-protocol.py [--schema FILE] [--requests FILE] [OUTPUT ...]

Every non-empty line of each OUTPUT file (standard input when none is given)
must be one reply or event as the schema describes it. With --requests, a
file of the lines the host wrote, an `ok` reply whose id names exactly one
request is also checked against that request type's reply; request lines that
are not JSON objects are passed over, since tests send such lines on purpose.

Exit status 0 when every line fits, 1 with one line per fault on standard
error otherwise, 2 when the schema or a file cannot be read. Needs Python's
jsonschema package (Debian: python3-jsonschema).
"""

import argparse
import json
import os
import sys

import jsonschema


def default_schema():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "docs", "protocol.schema.json")


def request_types(path):
    """Request type by id, for ids that name exactly one request type."""
    types = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                req = json.loads(line)
            except ValueError:
                continue
            if not isinstance(req, dict) or not isinstance(req.get("id"), str):
                continue
            types.setdefault(req["id"], set()).add(req.get("type"))
    return {i: next(iter(t)) for i, t in types.items() if len(t) == 1}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--schema", default=default_schema())
    ap.add_argument("--requests")
    ap.add_argument("outputs", nargs="*")
    args = ap.parse_args()

    try:
        with open(args.schema, encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        by_id = request_types(args.requests) if args.requests else {}
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        print(f"validate-protocol: {e}", file=sys.stderr)
        return 2

    root = jsonschema.Draft202012Validator(schema)
    replies = schema["$defs"]["replies"]["properties"]

    def check(value, sub):
        # A sub-schema resolves its references against the whole document.
        return jsonschema.Draft202012Validator({"$defs": schema["$defs"], **sub}).iter_errors(value)

    faults = 0

    def report(where, text):
        nonlocal faults
        faults += 1
        print(f"{where}: {text}", file=sys.stderr)

    sources = args.outputs or ["-"]
    for name in sources:
        try:
            f = sys.stdin if name == "-" else open(name, encoding="utf-8")
            lines = f.read().split("\n")
        except (OSError, UnicodeDecodeError) as e:
            print(f"validate-protocol: {name}: {e}", file=sys.stderr)
            return 2
        for number, line in enumerate(lines, 1):
            if line == "":
                continue
            where = f"{name}:{number}"
            try:
                value = json.loads(line)
            except ValueError as e:
                report(where, f"not JSON ({e}): {line[:200]}")
                continue
            errors = sorted(root.iter_errors(value), key=lambda e: e.path)
            if errors:
                best = jsonschema.exceptions.best_match(errors)
                path = "/".join(str(p) for p in best.absolute_path)
                report(where, f"{best.message} at /{path}: {line[:200]}")
                continue
            if value["type"] == "ok" and value.get("id") in by_id:
                rtype = by_id[value["id"]]
                if rtype in replies:
                    for e in check(value["payload"], replies[rtype]):
                        path = "/".join(str(p) for p in e.absolute_path)
                        report(where, f"not a {rtype} reply: {e.message} at /payload/{path}: {line[:200]}")
                        break
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
