# SPDX-License-Identifier: Apache-2.0
"""The rules of a run that the Python faces take from the native module, so
that they cannot drift from the program's: the environment's part in the
trust, and the exit status."""

import pytest

import taggant
from taggant import _native

VARIABLES = ("TAGGANT_ANCHOR", "TAGGANT_ANCHOR_TSA", "TAGGANT_REVOKED")


@pytest.mark.parametrize("environment, given, expected", [
    ({}, (None, None, None), ([], [], None)),
    # An empty anchor variable names no file; an empty TAGGANT_REVOKED names
    # no revocation file, which is not the same as unset.
    ({"TAGGANT_ANCHOR": "", "TAGGANT_REVOKED": ""}, (None, None, None), ([], [], [])),
    ({"TAGGANT_ANCHOR": "a.pem", "TAGGANT_ANCHOR_TSA": "t.pem", "TAGGANT_REVOKED": "x.crl::y.txt:"},
     (None, None, None), ([b"a.pem"], [b"t.pem"], [b"x.crl", b"y.txt"])),
    # What is given wins, role by role; a list given empty too.
    ({"TAGGANT_ANCHOR": "a.pem", "TAGGANT_ANCHOR_TSA": "t.pem", "TAGGANT_REVOKED": "x.crl"},
     ([b"mine.pem"], [], [b"mine.crl"]), ([b"mine.pem"], [], [b"mine.crl"])),
    ({"TAGGANT_ANCHOR": "a.pem", "TAGGANT_REVOKED": "x.crl"}, (None, [b"t.pem"], []), ([b"a.pem"], [b"t.pem"], [])),
], ids=["unset", "empty", "variables", "given_wins", "per_role"])
def test_resolve_environment(monkeypatch, environment, given, expected):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    assert _native.resolve_environment(*given) == expected


def test_analyzer_takes_the_variables_as_the_program_does(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TAGGANT_ANCHOR", "")
    monkeypatch.setenv("TAGGANT_ANCHOR_TSA", "tsa.pem")
    monkeypatch.setenv("TAGGANT_REVOKED", ":a.crl:")
    assert taggant._trust(None, None, None) == (None, "tsa.pem", ["a.crl"])
    assert taggant._trust("mine.pem", None, []) == ("mine.pem", "tsa.pem", [])


# valid, invalid, unverified, skipped, failed, output failed -> without and with --exit-code
@pytest.mark.parametrize("tally, plain, by_verdict", [
    ((2, 0, 0, 0, False, False), 0, 0),
    ((2, 1, 0, 0, False, False), 0, 2),
    ((1, 0, 1, 0, False, False), 0, 3),
    ((0, 0, 0, 0, False, False), 0, 3),
    ((1, 0, 0, 1, False, False), 1, 1),
    ((0, 1, 0, 1, True, False), 1, 2),
    ((1, 0, 0, 0, True, False), 1, 1),
    ((0, 1, 0, 0, False, True), 1, 1),
], ids=["valid", "invalid", "unverified", "nothing", "skip", "invalid_wins_over_error", "error", "output_failed"])
def test_exit_status(tally, plain, by_verdict):
    names = ("valid", "invalid", "unverified", "skipped", "failed", "output_failed")
    counts = dict(zip(names, tally))
    assert _native.exit_status(**counts, by_verdict=False) == plain
    assert _native.exit_status(**counts, by_verdict=True) == by_verdict
