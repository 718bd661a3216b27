# SPDX-License-Identifier: Apache-2.0
"""Analyzers under different trust, side by side in one process: each gives
the program's JSON line under its own anchors and revocation files, whatever
the others do and from whichever thread."""

import json
import subprocess
import threading

import pytest
import taggant

from conftest import TAGGANT, cli_json_lines

VALID = "files/valid-pe32.exe"


def cli_object(path, anchors, *extra):
    _, out, _ = cli_json_lines(path, anchors, *extra)
    return json.loads(out)


@pytest.fixture(scope="module")
def expected(demo, anchors, other_anchors):
    """The program's objects for the signed file under the demo root and under the other one."""
    path = str(demo / VALID)
    under_demo, under_other = cli_object(path, anchors), cli_object(path, other_anchors)
    # The fixture shows the fault only if the roots give different verdicts.
    assert under_demo["verdict"] == "valid"
    assert under_other["verdict"] == "invalid"
    assert under_other["taggant"]["signers_valid"] is False and under_other["taggant"]["validation_error"]
    return path, under_demo, under_other


def test_two_roots_alternately(expected, anchors, other_anchors):
    path, under_demo, under_other = expected
    demo_analyzer, other_analyzer = taggant.Analyzer(**anchors), taggant.Analyzer(**other_anchors)
    data = open(path, "rb").read()
    for _ in range(3):
        assert demo_analyzer.analyze(path) == under_demo
        assert other_analyzer.analyze(path) == under_other
        assert demo_analyzer.analyze_bytes(data, name=path) == under_demo
        assert other_analyzer.analyze_bytes(data, name=path) == under_other
        assert list(demo_analyzer.scan(path, jobs=2)) == [under_demo]
        assert list(other_analyzer.scan(path, jobs=2)) == [under_other]


def test_two_roots_from_two_threads_at_once(expected, anchors, other_anchors):
    path, under_demo, under_other = expected
    analyzers = [(taggant.Analyzer(**anchors), under_demo), (taggant.Analyzer(**other_anchors), under_other)]
    start = threading.Barrier(len(analyzers))
    wrong = []

    def work(analyzer, want):
        start.wait()
        for _ in range(50):
            got = analyzer.analyze(path)
            if got != want:
                wrong.append(got)

    threads = [threading.Thread(target=work, args=pair) for pair in analyzers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_module_functions_take_other_anchors_after_the_first_file(expected, anchors, other_anchors):
    path, under_demo, under_other = expected
    for _ in range(2):
        assert taggant.analyze(path, **anchors) == under_demo
        assert taggant.analyze(path, **other_anchors) == under_other
        assert list(taggant.scan(path, **other_anchors)) == [under_other]


def test_revocation_belongs_to_its_analyzer(demo, anchors):
    path = str(demo / "revocation/revoked-user.exe")
    crl = str(demo / "pki/spv-revoked.crl")
    revoking, plain = cli_object(path, anchors, "--revoked", crl), cli_object(path, anchors)
    assert "revoked" in revoking["taggant"] and "revoked" not in plain["taggant"]
    with_list, without = taggant.Analyzer(revoked=crl, **anchors), taggant.Analyzer(revoked=[], **anchors)
    for _ in range(2):
        assert with_list.analyze(path) == revoking
        assert without.analyze(path) == plain
        assert taggant.analyze(path, revoked=crl, **anchors) == revoking
        assert taggant.analyze(path, revoked=[], **anchors) == plain


@pytest.mark.parametrize("argument, message, kind", [
    ("anchor", 'Trust anchor "{bad}" is not an X.509 certificate (PEM or DER)', taggant.AnchorError),
    ("anchor_tsa", 'Trust anchor "{bad}" is not an X.509 certificate (PEM or DER)', taggant.AnchorError),
    ("revoked", None, taggant.RevocationError),
])
def test_bad_file_fails_the_construction(demo, anchors, tmp_path, argument, message, kind):
    bad = tmp_path / "bad.pem"
    bad.write_text("not a certificate\n")
    with pytest.raises(taggant.Error) as caught:
        taggant.Analyzer(**{**anchors, argument: str(bad)})
    # The class says which kind of file failed, as the C API's status does.
    assert type(caught.value) is kind
    assert str(bad) in str(caught.value)
    if message is not None:
        assert str(caught.value) == message.format(bad=bad)
    # A failed construction leaves nothing behind: the module's functions
    # still raise for it, and still work for good files.
    with pytest.raises(taggant.Error):
        taggant.analyze(str(demo / VALID), **{**anchors, argument: str(bad)})
    assert taggant.analyze(str(demo / VALID), **anchors)["verdict"] == "valid"


def test_system_anchor_folders_serve_analyzers_without_anchors(expected, demo, anchors, other_anchors, tmp_path,
                                                               monkeypatch):
    """No anchor and no variable: the system folders' roots beside the built-in
    ones, as the program reads them; an anchor given names the roots alone."""
    path, under_demo, under_other = expected
    for role, source in (("signers", anchors["anchor"]), ("tsa", anchors["anchor_tsa"])):
        (tmp_path / role).mkdir()
        (tmp_path / role / "root.pem").write_bytes(open(source, "rb").read())
    monkeypatch.setenv("TAGGANT_ANCHOR_DIR", str(tmp_path))
    monkeypatch.delenv("TAGGANT_ANCHOR", raising=False)
    monkeypatch.delenv("TAGGANT_ANCHOR_TSA", raising=False)
    assert taggant.Analyzer().analyze(path) == under_demo
    assert taggant.Analyzer(**other_anchors).analyze(path) == under_other
    program = subprocess.run([TAGGANT, "-j", "1", "--json", "-", "-s", "-i", path], capture_output=True, check=True)
    assert json.loads(program.stdout) == under_demo
