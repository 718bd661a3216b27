# SPDX-License-Identifier: Apache-2.0
"""taggant.analyze and analyze_bytes give exactly the CLI's JSON object."""

import hashlib
import json
import os
import subprocess
import sys
import threading

import pytest

import taggant
from conftest import cli_json_lines

DEMO_FILES = [
    "valid-pe32.exe", "valid-pe32plus-in-section.exe", "timestamped.exe", "timestamp-untrusted.exe",
    "hash-map.exe", "hash-map-tampered.exe", "timestamped-hash-map.exe", "tampered.exe",
    "hash-map-code-tampered.exe", "rogue-signer.exe", "no-taggant-pe32.exe", "no-taggant-pe32plus.exe",
    "not-a-pe.txt",
]


@pytest.mark.parametrize("name", DEMO_FILES)
def test_analyze_equals_cli_line(demo, anchors, name):
    path = str(demo / "files" / name)
    _, out, _ = cli_json_lines(path, anchors)
    expected = json.loads(out.decode("utf-8"))
    result = taggant.analyze(path, **anchors)
    assert result == expected
    # Key order and types too: == takes True for 1.
    assert json.dumps(result) == json.dumps(expected)

    with open(path, "rb") as f:
        data = f.read()
    for buffer in (data, bytearray(data), memoryview(data)):
        result = taggant.analyze_bytes(buffer, name="sample", **anchors)
        assert result.pop("path") == "sample"
        expected_without_path = dict(expected)
        expected_without_path.pop("path")
        expected_without_path.pop("path_hex", None)
        assert result == expected_without_path
        assert json.dumps(result) == json.dumps(expected_without_path)


@pytest.mark.parametrize("name", ["timestamped.exe", "tampered.exe", "no-taggant-pe32.exe", "not-a-pe.txt"])
def test_size_and_sha256_are_the_files(demo, anchors, name):
    path = str(demo / "files" / name)
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest().upper()
    _, out, _ = cli_json_lines(path, anchors, "--sha256")
    expected = json.loads(out.decode("utf-8"))
    assert (expected["size"], expected["sha256"]) == (len(data), digest)
    # Right after the path, before the verdicts that were there before.
    assert list(expected)[:4] == ["path", "verdict", "size", "sha256"]
    assert json.dumps(taggant.analyze(path, sha256=True, **anchors)) == json.dumps(expected)
    from_bytes = taggant.analyze_bytes(data, name=path, sha256=True, **anchors)
    assert json.dumps(from_bytes) == json.dumps(expected)
    # Not asked for: no key, and the rest unchanged.
    plain = taggant.analyze(path, **anchors)
    assert "sha256" not in plain
    del expected["sha256"]
    assert json.dumps(plain) == json.dumps(expected)


def test_name_that_is_not_utf8_equals_cli_line(demo, anchors, tmp_path):
    path = os.path.join(os.fsencode(tmp_path), b"caf\xe9.exe")
    with open(demo / "files/timestamped.exe", "rb") as source, open(path, "wb") as copy:
        copy.write(source.read())
    _, out, _ = cli_json_lines(os.fsdecode(path), anchors)
    expected = json.loads(out.decode("utf-8"))
    assert "path_hex" in expected
    for name in (path, os.fsdecode(path)):
        assert json.dumps(taggant.analyze(name, **anchors)) == json.dumps(expected)


def test_verdicts_read_as_documented(demo, anchors):
    valid = taggant.analyze(str(demo / "files/timestamped.exe"), **anchors)
    assert valid["valid_pe"] is True
    assert valid["taggant"]["valid"] is True
    assert valid["taggant"]["timestamp"]["valid"] is True
    tampered = taggant.analyze(str(demo / "files/tampered.exe"), **anchors)
    assert tampered["taggant"]["valid"] is False
    assert tampered["taggant"]["full_hash_valid"] is False
    assert taggant.analyze(str(demo / "files/not-a-pe.txt"), **anchors)["valid_pe"] is False


def test_missing_file_is_a_file_error(demo, anchors):
    with pytest.raises(taggant.FileError) as caught:
        taggant.analyze(str(demo / "files/does-not-exist.exe"), **anchors)
    assert isinstance(caught.value, OSError)
    assert isinstance(caught.value, taggant.Error)


def test_bad_anchor_raises_with_the_cli_message(tmp_path):
    # A fresh process: the error comes through the package's first import.
    bogus = tmp_path / "bogus.pem"
    bogus.write_text("not a certificate\n")
    code = ("import taggant\n"
            "try:\n"
            f"    taggant.analyze_bytes(b'MZ', anchor={str(bogus)!r})\n"
            "except taggant.Error as e:\n"
            "    print(type(e).__name__, e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    # An anchor's failure is of its own class, a taggant.Error as before.
    assert done.stdout.strip() == f'AnchorError Trust anchor "{bogus}" is not an X.509 certificate (PEM or DER)'


def test_threads_give_the_results_of_one(demo, anchors):
    paths = [str(demo / "files" / name) for name in DEMO_FILES]
    expected = [taggant.analyze(p, **anchors) for p in paths]
    results = [None] * 4

    def work(k):
        results[k] = [taggant.analyze(p, **anchors) for p in paths]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_module_is_documented():
    assert "analyze" in taggant.__doc__
    for name in ("analyze", "analyze_bytes", "scan"):
        assert getattr(taggant, name).__doc__
    assert taggant.__version__.count(".") == 2
    stub = os.path.join(os.path.dirname(taggant.__file__), "__init__.pyi")
    assert os.path.exists(stub)
