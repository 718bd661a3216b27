#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks JSON Lines against docs/taggant.schema.json: every line must be
one object that the schema accepts. Used by the shell and end-to-end tests
on the files they produce, and imported by the Python tests.

    validate_json_lines.py FILE...   (- reads standard input)

Prints each line that fails, with the schema's reasons, and exits 1 when
any did. An empty file passes: a run that ended at its first file writes
none, and the callers count their lines themselves."""

import json
import os
import sys

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "docs",
                           "taggant.schema.json")


def validator(schema_path=SCHEMA_PATH):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def problems(check, value):
    """The schema's complaints about one decoded object, as texts."""
    errors = list(check.iter_errors(value))
    if errors and isinstance(value, dict):
        # The line fits neither kind; "not valid under any of the given
        # schemas" says nothing, so say what is wrong with the kind it
        # looks like: a skipped file has an error, a result has none.
        kind = "skipped" if "error" in value else "file"
        schema = {key: item for key, item in check.schema.items() if key != "oneOf"}
        schema["$ref"] = f"#/$defs/{kind}"
        errors = list(jsonschema.Draft202012Validator(schema).iter_errors(value)) or errors
    return [describe(error) for error in errors]


def describe(error):
    # A value that fits no branch of a oneOf (a taggant, a certificate, null
    # or an object) is said by the branch that came closest, not by printing
    # the whole value.
    while error.context:
        # "is not of type 'null'" is the branch that did not apply.
        closer = [e for e in error.context if e.validator != "type"]
        error = jsonschema.exceptions.best_match(closer or error.context)
    if error.validator == "not":
        message = f"must not match {error.validator_value}"
    else:
        message = error.message if len(error.message) <= 200 else error.message[:200] + "..."
    return f"{'/'.join(str(p) for p in error.absolute_path) or '(top)'}: {message}"


def check_lines(check, data, label):
    """Problems of the JSON Lines bytes `data`, each prefixed with label:line."""
    found = []
    if not data:
        return found, 0
    lines = data.split(b"\n")
    if lines[-1] != b"":
        found.append(f"{label}: the last line does not end with a line break")
    else:
        lines.pop()
    for number, raw in enumerate(lines, 1):
        try:
            value = json.loads(raw.decode("utf-8", errors="strict"))
        except ValueError as error:
            found.append(f"{label}:{number}: not JSON in UTF-8: {error}")
            continue
        found += [f"{label}:{number}: {text}" for text in problems(check, value)]
    return found, len(lines)


def main(arguments):
    check = validator()
    status = 0
    for name in arguments:
        if name == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(name, "rb") as f:
                data = f.read()
        found, _ = check_lines(check, data, name)
        for text in found:
            print(text)
        if found:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
