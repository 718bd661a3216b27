#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that a JSON Lines file says what the XML report of the same run
says: the same files in the same order, the same verdicts and values, and the
file names without loss. The XML side is read with the standard library's
parser and its \\xNN escapes are undone, so the two outputs are compared
through independent code. Every line must also meet docs/taggant.schema.json.
Prints the differences and exits 1 when any."""

import datetime
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import validate_json_lines  # noqa: E402

problems = []


def check(condition, what):
    if not condition:
        problems.append(what)


def unescape_path(text):
    # The report writes every byte outside printable ASCII, and the
    # backslash itself, as \xNN: a backslash there always starts one.
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i) and re.fullmatch(r"[0-9a-f]{2}", text[i + 2:i + 4] or ""):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


def iso(text):
    # "Dec 15 13:21:10 2026 GMT" -> "2026-12-15T13:21:10Z"; a field that
    # could not be read is empty in the report and null in the JSON.
    if not text:
        return None
    parsed = datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y GMT")
    return parsed.strftime("%Y-%m-%dT%H:%M:%SZ")


def text(element, name):
    # Certificate names may hold non-ASCII text, escaped like paths.
    value = element.findtext(name)
    return None if value is None else unescape_path(value).decode("utf-8")


def boolean(element, name):
    value = text(element, name)
    check(value in ("True", "False"), f"{name}: {value!r} is no boolean word")
    return value == "True"


def compare_certificate(xml_cert, json_cert, label):
    if json_cert is None:
        # Not gathered: the report holds zero values.
        check(text(xml_cert, "thumbprint") == "" and text(xml_cert, "subject") == "",
              f"{label}: null in JSON but the report has details")
        return
    check(json_cert["subject"] == text(xml_cert, "subject"), f"{label} subject")
    check(json_cert["issuer"] == text(xml_cert, "issuer"), f"{label} issuer")
    check(json_cert["serial_number"] == text(xml_cert, "serialNumber"), f"{label} serial")
    # Empty when the certificate's details could not be read.
    check(text(xml_cert, "thumbprintAlgorithm") in ("SHA256", ""), f"{label} thumbprint algorithm")
    check(json_cert["thumbprint_sha256"] == text(xml_cert, "thumbprint"), f"{label} thumbprint")
    check(json_cert["not_before"] == iso(text(xml_cert, "validFrom")), f"{label} not_before")
    check(json_cert["not_after"] == iso(text(xml_cert, "validTo")), f"{label} not_after")
    check(json_cert["expired"] == boolean(xml_cert, "expired"), f"{label} expired")


def compare_taggant(xml_taggant, tag):
    check(tag is not None, "taggant null in JSON, present in the report")
    if tag is None:
        return
    for xml_name, key in (("valid", "valid"), ("fullHashValid", "full_hash_valid"),
                          ("signersValid", "signers_valid")):
        check(tag[key] == boolean(xml_taggant, xml_name), key)
    timestamp = xml_taggant.find("timestamp")
    if timestamp is None:
        check(tag["timestamp"] is None, "timestamp not null")
    else:
        check(tag["timestamp"] is not None, "timestamp null")
        if tag["timestamp"] is not None:
            check(tag["timestamp"]["valid"] == boolean(timestamp, "valid"), "timestamp valid")
            check(tag["timestamp"]["time"] == iso(text(timestamp, "value")), "timestamp time")
    hash_map = xml_taggant.find("hashMapValid")
    if hash_map is None:
        check(tag["hash_map"] is None, "hash_map not null")
    else:
        check(tag["hash_map"] == {"valid": hash_map.text == "True"}, "hash_map")
    packer = xml_taggant.find("packerInfo")
    if tag["packer"] is None:
        check([packer.findtext(n) for n in ("id", "name", "versionMajor", "reserved")] == ["0", "", "0", "0"],
              "packer null in JSON but the report has values")
    else:
        check(tag["packer"]["id"] == int(packer.findtext("id")), "packer id")
        check(tag["packer"]["name"] == text(packer, "name"), "packer name")
        version = ".".join(packer.findtext(n) for n in ("versionMajor", "versionMinor", "versionBuild"))
        check(tag["packer"]["version"] == version, "packer version")
        check(tag["packer"]["reserved"] == int(packer.findtext("reserved")), "packer reserved")
    certificates = xml_taggant.find("certificates")
    check(tag["validation_error"] == text(certificates, "validationError"), "validation_error")
    by_type = {c.get("type"): c for c in certificates.findall("certificate")}
    compare_certificate(by_type["SPV"], tag["spv"], "spv")
    compare_certificate(by_type["User"], tag["user"], "user")


def main(report_path, json_path):
    entries = ET.parse(report_path).getroot().findall("entry")
    with open(json_path, "rb") as f:
        data = f.read()
    problems.extend(validate_json_lines.check_lines(validate_json_lines.validator(), data, json_path)[0])
    raw_lines = data.split(b"\n")
    check(raw_lines[-1] == b"", "the JSON file does not end with a line break")
    lines = [json.loads(line.decode("utf-8", errors="strict")) for line in raw_lines[:-1]]
    check(len(lines) == len(entries), f"{len(lines)} JSON lines, {len(entries)} report entries")
    for entry, line in zip(entries, lines):
        path_bytes = unescape_path(entry.findtext("path"))
        if "path_hex" in line:
            check(bytes.fromhex(line["path_hex"]) == path_bytes, "path_hex")
            check("\ufffd" in line["path"], "path of invalid bytes without U+FFFD")
        else:
            check(line["path"].encode() == path_bytes, f"path {line['path']!r}")
        check(line["valid_pe"] == boolean(entry, "validPE"), "valid_pe")
        xml_taggant = entry.find("taggant")
        if not line["valid_pe"]:
            verdict = "invalid_pe"
        elif xml_taggant is None:
            verdict = "no_taggant"
        else:
            verdict = "valid" if boolean(xml_taggant, "valid") else "invalid"
        check(line.get("verdict") == verdict, f"verdict {line.get('verdict')!r}, the report says {verdict}")
        # The file is still there when the check runs: its size now is its
        # size then.
        if os.path.isfile(path_bytes):
            check(line.get("size") == os.path.getsize(path_bytes), f"size {line.get('size')!r}")
        if xml_taggant is None:
            check(line["taggant"] is None, "taggant not null")
        else:
            compare_taggant(xml_taggant, line["taggant"])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
