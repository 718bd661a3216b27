# SPDX-License-Identifier: Apache-2.0
"""Revocation files in Python give the objects of `taggant --revoked ... --json`.

Every case runs in a fresh interpreter, so that TAGGANT_REVOKED is read as a
first call reads it.
"""

import hashlib
import json
import os
import ssl
import subprocess
import sys

import pytest

from conftest import cli_json_lines

REVOCATION_FILES = ["not-revoked.exe", "revoked-user-timestamped-earlier.exe", "revoked-user.exe"]


def thumbprint(pem_path):
    with open(pem_path, encoding="ascii") as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


def run_python(code, env=None):
    """Runs code in a fresh interpreter; returns (stdout lines, stderr)."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines(), done.stderr


def cli_lines(paths, anchors, revoked_files):
    lines = []
    extra = [argument for file in revoked_files for argument in ("--revoked", file)]
    for path in paths:
        _, out, _ = cli_json_lines(path, anchors, *extra)
        lines.append(out.decode("utf-8").rstrip("\n"))
    return lines


@pytest.fixture(scope="module")
def lists(demo, tmp_path_factory):
    """The revocation files of the cases: the SPV's CRL and thumbprint lists."""
    folder = tmp_path_factory.mktemp("lists")
    forever = folder / "forever.txt"
    forever.write_text("# leaked\n%s\n" % thumbprint(demo / "pki/user2.pem"))
    dated = folder / "dated.txt"
    dated.write_text("%s 2020-01-01T00:00:00Z\n" % thumbprint(demo / "pki/user.pem"))
    return {"crl": str(demo / "pki/spv-revoked.crl"), "forever": str(forever), "dated": str(dated)}


# (case, the revoked= argument as Python source, TAGGANT_REVOKED, files the CLI is given)
CASES = [
    ("one CRL as a string", "{crl!r}", None, ["crl"]),
    ("a list of a CRL and a thumbprint list", "[{crl!r}, {forever!r}]", None, ["crl", "forever"]),
    ("a path object", "pathlib.Path({dated!r})", None, ["dated"]),
    ("the environment", "None", ":{forever}::{dated}:", ["forever", "dated"]),
    ("an argument wins over the environment", "[{crl!r}]", "{forever}", ["crl"]),
]


@pytest.mark.parametrize("case, argument, variable, cli_files", CASES, ids=[c[0] for c in CASES])
def test_revoked_equals_cli_lines(demo, anchors, lists, case, argument, variable, cli_files):
    paths = [str(demo / "revocation" / name) for name in REVOCATION_FILES]
    expected = cli_lines(paths, anchors, [lists[name] for name in cli_files])
    assert any('"revoked":{' in line for line in expected), expected
    revoked = argument.format(**lists)
    code = ("import json, pathlib, taggant\n"
            f"for path in {paths!r}:\n"
            f"    print(json.dumps(taggant.analyze(path, anchor={anchors['anchor']!r}, "
            f"anchor_tsa={anchors['anchor_tsa']!r}, revoked={revoked}), separators=(',', ':'), "
            "ensure_ascii=False))\n"
            f"for path in {paths!r}:\n"
            "    data = open(path, 'rb').read()\n"
            f"    result = taggant.analyze_bytes(data, name=path, anchor={anchors['anchor']!r}, "
            f"anchor_tsa={anchors['anchor_tsa']!r}, revoked={revoked})\n"
            "    print(json.dumps(result, separators=(',', ':'), ensure_ascii=False))\n")
    env = {"TAGGANT_REVOKED": variable.format(**lists)} if variable else {}
    if variable is None:
        env["TAGGANT_REVOKED"] = ""
    lines, _ = run_python(code, env)
    assert lines == expected + expected


# A script tells a revoked signer by the dict's id, never by the text.
@pytest.mark.parametrize("name, reason_id", [("revoked-user.exe", "signers.revoked"),
                                             ("revoked-user-timestamped-earlier.exe", None),
                                             ("not-revoked.exe", None)])
def test_reason_id_names_the_revocation(demo, anchors, lists, name, reason_id):
    path = str(demo / "revocation" / name)
    code = ("import taggant\n"
            f"result = taggant.analyze({path!r}, anchor={anchors['anchor']!r}, "
            f"anchor_tsa={anchors['anchor_tsa']!r}, revoked={lists['crl']!r})\n"
            "print(result['taggant'].get('reason_id'))\n"
            "print('reason_id' in result)\n")
    lines, _ = run_python(code, {"TAGGANT_REVOKED": ""})
    assert lines == [str(reason_id), "False"]


def test_scan_with_revoked_equals_cli(demo, anchors, lists):
    root = str(demo / "revocation")
    _, out, _ = cli_json_lines(root, anchors, "--revoked", lists["crl"])
    code = ("import json, taggant\n"
            f"for result in taggant.scan({root!r}, jobs=2, revoked={lists['crl']!r}, "
            f"anchor={anchors['anchor']!r}, anchor_tsa={anchors['anchor_tsa']!r}):\n"
            "    print(json.dumps(result, separators=(',', ':'), ensure_ascii=False))\n")
    lines, _ = run_python(code)
    assert lines == out.decode("utf-8").splitlines()


def test_bad_revocation_file_raises_the_cli_message(demo, anchors, tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text("not a thumbprint\n")
    status, _, err = cli_json_lines(demo / "files/valid-pe32.exe", anchors, "--revoked", str(bad), check=False)
    assert status == 1
    code = ("import taggant\n"
            "try:\n"
            f"    taggant.analyze_bytes(b'MZ', revoked={str(bad)!r})\n"
            "except taggant.Error as e:\n"
            "    print(e)\n")
    lines, _ = run_python(code)
    assert ["Error: " + line for line in lines] == err.strip().splitlines()


def test_distributed_command_line_with_revoked(tmp_path, demo, anchors, lists):
    pytest.importorskip("distributed")
    root = str(demo / "revocation")
    _, expected, _ = cli_json_lines(root, anchors, "--revoked", lists["crl"], "--revoked", lists["forever"])
    out = tmp_path / "out.jsonl"
    subprocess.run([sys.executable, "-m", "taggant.distributed", "-i", root, "--json", str(out),
                    "--anchor", anchors["anchor"], "--anchor-tsa", anchors["anchor_tsa"],
                    "--revoked", lists["crl"], "--revoked", lists["forever"], "--batch", "1"],
                   check=True, capture_output=True, env={**os.environ, "TAGGANT_REVOKED": ""})
    assert out.read_bytes() == expected
