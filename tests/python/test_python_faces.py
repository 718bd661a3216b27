# SPDX-License-Identifier: Apache-2.0
"""The module as Python users expect it: paths of every kind and none with a
NUL, errors of Python's OSError kinds, a bounded thread count, and module
functions whose trust is what a fresh Analyzer made now would read."""

import errno
import hashlib
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import time

import pytest

import taggant
from conftest import TAGGANT, cli_json_lines

VALID = "files/valid-pe32.exe"


def thumbprint(pem_path):
    with open(pem_path, encoding="ascii") as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


# --- paths -------------------------------------------------------------------

# Each way of naming a file that the module takes: what the file system gets
# for a name with a NUL inside would be another, shorter name.
NUL_CALLS = {
    "analyze": lambda demo, a: taggant.analyze(str(demo / VALID) + "\0.exe", **a),
    "analyze bytes path": lambda demo, a: taggant.analyze(os.fsencode(demo / VALID) + b"\0x", **a),
    "scan": lambda demo, a: taggant.scan(str(demo / "files") + "\0/x", **a),
    "Analyzer.analyze": lambda demo, a: taggant.Analyzer(**a).analyze(str(demo / VALID) + "\0b.exe"),
    "Analyzer.scan": lambda demo, a: taggant.Analyzer(**a).scan(str(demo / "files") + "\0"),
    "anchor": lambda demo, a: taggant.analyze(str(demo / VALID), **{**a, "anchor": a["anchor"] + "\0x"}),
    "revoked": lambda demo, a: taggant.analyze(str(demo / VALID), revoked=[str(demo / "pki/spv-revoked.crl\0")],
                                               **a),
}


@pytest.mark.parametrize("call", NUL_CALLS.values(), ids=NUL_CALLS.keys())
def test_a_name_with_a_nul_is_refused_as_open_refuses_it(demo, anchors, call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(demo, anchors)
    with pytest.raises(ValueError, match="embedded null byte"):
        open(str(demo / VALID) + "\0.exe", "rb")


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "pathlib.Path"])
def test_scan_takes_any_path_like_root(demo, anchors, kind):
    root = demo / "files"
    expected = list(taggant.scan(str(root), jobs=2, **anchors))
    assert len(expected) > 5
    assert list(taggant.scan(kind(root), jobs=2, **anchors)) == expected
    assert list(taggant.Analyzer(**anchors).scan(kind(root), jobs=2)) == expected


# --- errors ------------------------------------------------------------------

def unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = tmp_path / "secret.exe"
    path.write_bytes(b"MZ")
    path.chmod(0)
    return path


# (case, the path to analyse, the OSError subclass, errno)
FILE_ERRORS = {
    "missing file": (lambda tmp: tmp / "missing.exe", FileNotFoundError, errno.ENOENT),
    "dangling link": (lambda tmp: (os.symlink(tmp / "nowhere", tmp / "link.exe"), tmp / "link.exe")[1],
                      FileNotFoundError, errno.ENOENT),
    "below a file": (lambda tmp: ((tmp / "file").write_bytes(b""), tmp / "file" / "x.exe")[1],
                     NotADirectoryError, errno.ENOTDIR),
    "a directory": (lambda tmp: tmp, IsADirectoryError, errno.EISDIR),
    "no permission": (unreadable, PermissionError, errno.EACCES),
}


@pytest.mark.parametrize("make, subclass, number", FILE_ERRORS.values(), ids=FILE_ERRORS.keys())
def test_a_file_error_is_the_oserror_of_its_errno(tmp_path, anchors, make, subclass, number):
    path = make(tmp_path)
    for analyze in (lambda p: taggant.analyze(p, **anchors), taggant.Analyzer(**anchors).analyze):
        with pytest.raises(subclass) as caught:
            analyze(str(path))
        error = caught.value
        # Caught as before too, and as any OSError.
        assert isinstance(error, taggant.FileError) and isinstance(error, taggant.Error)
        assert (error.errno, error.strerror, error.filename) == (number, os.strerror(number), str(path))
        # The message stays the program's.
        assert str(error).endswith('"%s"' % path)
        assert os.strerror(number) in str(error)


def test_a_directory_is_reported_as_the_program_reports_it(tmp_path, anchors):
    """Never "file_size: Operation not permitted": the program calls it a
    directory (standard input that is one: "Failed to read standard input
    (Is a directory)")."""
    directory = os.open(tmp_path, os.O_RDONLY)
    try:
        program = subprocess.run([TAGGANT, "-s", "-"], stdin=directory, capture_output=True)
    finally:
        os.close(directory)
    assert program.returncode == 1
    assert b"(Is a directory)" in program.stderr
    with pytest.raises(IsADirectoryError) as caught:
        taggant.analyze(str(tmp_path), **anchors)
    assert str(caught.value) == 'boost::filesystem::file_size: Is a directory: "%s"' % tmp_path
    assert "Operation not permitted" not in str(caught.value)


def test_a_scan_error_is_an_oserror_too(tmp_path, demo, anchors):
    root = tmp_path / "tree"
    root.mkdir()
    shutil.copy(demo / VALID, root / "a.exe")
    os.symlink(root / "nowhere", root / "z.exe")
    status, program, err = cli_json_lines(root, anchors, check=False)
    got = []
    with pytest.raises(FileNotFoundError) as caught:
        for result in taggant.scan(str(root), jobs=1, **anchors):
            got.append(result)
    assert status == 1 and got == [json.loads(line) for line in program.splitlines()]
    assert err.strip() == "Error: " + str(caught.value)
    assert caught.value.filename == str(root / "z.exe") and isinstance(caught.value, taggant.FileError)


# --- jobs --------------------------------------------------------------------

@pytest.mark.parametrize("jobs", [100000, 1025, -1])
def test_a_thread_count_out_of_bounds_is_refused_at_once(demo, anchors, jobs):
    for scan in (lambda **k: taggant.scan(str(demo / "files"), **anchors, **k),
                 lambda **k: taggant.Analyzer(**anchors).scan(str(demo / "files"), **k)):
        start = time.monotonic()
        with pytest.raises(ValueError, match="between 0 .* and 1024"):
            scan(jobs=jobs)
        assert time.monotonic() - start < 1


def test_the_largest_thread_count_still_scans(demo, anchors):
    assert len(list(taggant.scan(str(demo / "files"), jobs=1024, **anchors))) == len(os.listdir(demo / "files"))


# --- the module functions' trust ------------------------------------------------

@pytest.fixture
def roots(demo, other_anchors, tmp_path):
    """Two folders each holding a "root.pem": the demo's signers' root, and
    the other PKI's, which the demo files do not chain to."""
    folders = {}
    for name, source in (("demo", demo / "pki/root.pem"), ("other", other_anchors["anchor"])):
        folders[name] = tmp_path / name
        (folders[name] / "signers").mkdir(parents=True)
        shutil.copy(source, folders[name] / "root.pem")
        shutil.copy(source, folders[name] / "signers" / "root.pem")
    return folders


def revocation_gains_a_line(roots, anchors, monkeypatch):
    listed = roots["demo"] / "revoked.txt"
    listed.write_text("# none yet\n")
    trust = dict(revoked=str(listed), **anchors)
    yield trust
    with open(listed, "a") as f:
        f.write("%s\n" % thumbprint(pathlib.Path(anchors["anchor"]).parent / "user.pem"))
    yield trust


def anchor_folder_variable(roots, anchors, monkeypatch):
    monkeypatch.delenv("TAGGANT_ANCHOR", raising=False)
    monkeypatch.setenv("TAGGANT_ANCHOR_DIR", str(roots["demo"]))
    trust = dict(anchor_tsa=anchors["anchor_tsa"])
    yield trust
    monkeypatch.setenv("TAGGANT_ANCHOR_DIR", str(roots["other"]))
    yield trust


def anchor_folder_gains_a_root(roots, anchors, monkeypatch):
    monkeypatch.delenv("TAGGANT_ANCHOR", raising=False)
    monkeypatch.setenv("TAGGANT_ANCHOR_DIR", str(roots["other"]))
    trust = dict(anchor_tsa=anchors["anchor_tsa"])
    yield trust
    shutil.copy(roots["demo"] / "root.pem", roots["other"] / "signers" / "zz-added.pem")
    yield trust


def anchor_replaced_in_place(roots, anchors, monkeypatch):
    anchor = roots["demo"] / "trusted.pem"
    shutil.copy(roots["demo"] / "root.pem", anchor)
    trust = dict(anchor=str(anchor), anchor_tsa=anchors["anchor_tsa"])
    yield trust
    # Same name, same size (both are demo PKIs' roots), another root.
    anchor.write_bytes((roots["other"] / "root.pem").read_bytes())
    yield trust


def anchor_variable(roots, anchors, monkeypatch):
    monkeypatch.setenv("TAGGANT_ANCHOR", str(roots["demo"] / "root.pem"))
    trust = dict(anchor_tsa=anchors["anchor_tsa"])
    yield trust
    monkeypatch.setenv("TAGGANT_ANCHOR", str(roots["other"] / "root.pem"))
    yield trust


def relative_anchor_after_chdir(roots, anchors, monkeypatch):
    monkeypatch.chdir(roots["demo"])
    trust = dict(anchor="root.pem", anchor_tsa=anchors["anchor_tsa"])
    yield trust
    monkeypatch.chdir(roots["other"])
    yield trust


# Each case yields the trust arguments before and after a change that a
# fresh Analyzer would see.
TRUST_CHANGES = {
    "relative anchor after os.chdir": relative_anchor_after_chdir,
    "revocation file gains a line": revocation_gains_a_line,
    "new TAGGANT_ANCHOR_DIR": anchor_folder_variable,
    "anchor folder gains a root": anchor_folder_gains_a_root,
    "anchor file replaced in place": anchor_replaced_in_place,
    "new TAGGANT_ANCHOR": anchor_variable,
}


@pytest.mark.parametrize("change", TRUST_CHANGES.values(), ids=TRUST_CHANGES.keys())
def test_module_functions_answer_as_a_fresh_analyzer(demo, anchors, roots, monkeypatch, change):
    path = str(demo / VALID)
    data = (demo / VALID).read_bytes()
    steps = change(roots, anchors, monkeypatch)
    trust = next(steps)
    first = taggant.Analyzer(**trust).analyze(path)
    assert taggant.analyze(path, **trust) == first
    kept = taggant.Analyzer(**trust)
    trust = next(steps)
    fresh = taggant.Analyzer(**trust).analyze(path)
    # The change shows: otherwise the case proves nothing.
    assert fresh != first
    assert taggant.analyze(path, **trust) == fresh
    assert taggant.analyze_bytes(data, name=path, **trust) == fresh
    assert list(taggant.scan(path, **trust)) == [fresh]
    # An Analyzer keeps what it read when it was made, as documented.
    assert kept.analyze(path) == first


def test_an_unchanged_trust_keeps_its_analyzer(demo, anchors):
    path = str(demo / VALID)
    taggant.analyze(path, **anchors)
    kept = dict(taggant._analyzers)
    for _ in range(3):
        assert taggant.analyze(path, **anchors)["verdict"] == "valid"
    assert {key: id(value) for key, value in taggant._analyzers.items() if key in kept} == \
        {key: id(value) for key, value in kept.items()}


def test_the_module_answer_equals_the_program_after_a_change(demo, anchors, roots, monkeypatch):
    """Beside the program run in the same folder, with the same files."""
    path = str(demo / VALID)
    for folder, verdict in (("demo", "valid"), ("other", "invalid"), ("demo", "valid")):
        monkeypatch.chdir(roots[folder])
        program = subprocess.run([TAGGANT, "--anchor", "root.pem", "--anchor-tsa", anchors["anchor_tsa"], "-j", "1",
                                  "--json", "-", "-s", "-i", path], capture_output=True)
        assert json.loads(program.stdout)["verdict"] == verdict
        assert taggant.analyze(path, anchor="root.pem", anchor_tsa=anchors["anchor_tsa"]) == \
            json.loads(program.stdout)
