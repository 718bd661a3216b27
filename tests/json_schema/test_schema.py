# SPDX-License-Identifier: Apache-2.0
"""docs/taggant.schema.json accepts each kind of line the program writes and
refuses lines that a fault would write: a missing or unknown key, a wrong
type, a verdict that contradicts the rest of the line."""

import copy
import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import validate_json_lines  # noqa: E402

CHECK = validate_json_lines.validator()

CERTIFICATE = {
    "subject": "countryName=US,organizationName=Halvane Software,commonName=Halvane Software",
    "issuer": "countryName=US,organizationName=Taggant Demo,commonName=Demo Root CA",
    "serial_number": "5C73C3A1096449A436A5600991149370E1FFC0A5",
    "thumbprint_sha256": "258ACDA1F5C183085324D03EEACB0ECBF2C3C00E70B865DA31B4CE806BE3940B",
    "not_before": "2026-12-15T16:37:43Z",
    "not_after": "2031-12-14T16:37:43Z",
    "expired": False,
}

VALID = {
    "path": "demo/timestamped.exe",
    "verdict": "valid",
    "size": 3584,
    "valid_pe": True,
    "taggant": {
        "valid": True,
        "full_hash_valid": True,
        "signers_valid": True,
        "validation_error": None,
        "timestamp": {"valid": True, "time": "2026-12-15T16:37:45.25Z"},
        "hash_map": {"valid": True},
        "packer": {"id": 7, "name": "Warderly", "version": "2.4.1", "reserved": 0},
        "spv": CERTIFICATE,
        "user": CERTIFICATE,
        "location": {
            "stub_offset": 1024,
            "container": {"offset": 1536, "length": 8192, "placement": "overlay"},
            "cms": {"offset": 1550, "length": 1530},
            "full_file_hash_ranges": [{"offset": 0, "length": 152}, {"offset": 156, "length": 1380}],
            "hash_map_ranges": [{"offset": 0, "length": 512}],
        },
    },
}

REVOCATION = {"certificate": "user", "time": None, "reason": "keyCompromise", "source": "revoked.crl"}


def edited(base, *edits):
    """A deep copy of base with each (path, value) set; value DELETE removes the key."""
    line = copy.deepcopy(base)
    for path, value in edits:
        *parents, last = path
        target = line
        for key in parents:
            target = target[key]
        if value is DELETE:
            del target[last]
        else:
            target[last] = value
    return line


DELETE = object()
INVALID = edited(VALID, (("verdict",), "invalid"), (("taggant", "valid"), False),
                 (("taggant", "full_hash_valid"), False), (("taggant", "reason"), "full-file hash mismatch"),
                 (("taggant", "reason_id"), "full_hash.mismatch"))
NO_TAGGANT = {"path": "plain.exe", "verdict": "no_taggant", "size": 1024, "valid_pe": True, "taggant": None,
              "reason": "no taggant stub at the entry point", "reason_id": "taggant.no_stub"}
INVALID_PE = {"path": "notes.txt", "verdict": "invalid_pe", "size": 0, "valid_pe": False, "taggant": None,
              "reason": "bad DOS magic (no MZ)", "reason_id": "pe.bad_dos_magic"}
SKIPPED = {"path": "sub/gone", "error": "bad open: No such file or directory: \"sub/gone\""}

ACCEPTED = {
    "valid": VALID,
    "invalid": INVALID,
    "no_taggant": NO_TAGGANT,
    "invalid_pe": INVALID_PE,
    "raw_path_and_sha256": {"path": "bad\ufffdname.exe", "path_hex": "626164FF6E616D652E657865",
                            "verdict": "no_taggant", "size": 1024,
                            "sha256": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
                            "valid_pe": True, "taggant": None, "reason": "no taggant stub at the entry point",
                            "reason_id": "taggant.no_stub"},
    "details_not_read": edited(INVALID, (("taggant", "packer"), None), (("taggant", "spv"), None),
                               (("taggant", "user"), None), (("taggant", "timestamp"), None),
                               (("taggant", "hash_map"), None)),
    "certificate_not_read": edited(INVALID, (("taggant", "spv"), {
        "subject": "", "issuer": "", "serial_number": "", "thumbprint_sha256": "", "not_before": None,
        "not_after": None, "expired": False})),
    "revocations_given_none_applies": edited(VALID, (("taggant", "revoked"), None)),
    "revoked": edited(INVALID, (("taggant", "revoked"), REVOCATION),
                      (("taggant", "reason"), "signers not valid: certificate revoked"),
                      (("taggant", "reason_id"), "signers.revoked")),
    "revoked_root": edited(INVALID, (("taggant", "revoked"), dict(REVOCATION, certificate="root", reason=None)),
                           (("taggant", "reason"), "signers not valid: certificate revoked (certificate depth: 2)"),
                           (("taggant", "reason_id"), "signers.revoked")),
    "time_stamp_reason": edited(INVALID, (("taggant", "timestamp"), {"valid": False, "time": None}),
                                (("taggant", "reason"), "time stamp not valid: genTime is not a UTC time of the "
                                                        "form YYYYMMDDhhmmss[.s...]Z"),
                                (("taggant", "reason_id"), "timestamp.gen_time_not_utc")),
    "revoked_later": edited(VALID, (("taggant", "revoked"), None),
                            (("taggant", "revoked_later"), dict(REVOCATION, time="2027-01-01T00:00:00Z"))),
    "location_without_records": edited(INVALID, (("taggant", "location", "full_file_hash_ranges"), None),
                                       (("taggant", "location", "hash_map_ranges"), None)),
    "section_placement": edited(VALID, (("taggant", "location", "container", "placement"), "section")),
    "skipped": SKIPPED,
    "skipped_raw_path": dict(SKIPPED, path="\ufffd", path_hex="FF"),
}

REFUSED = {
    "missing_verdict": edited(VALID, (("verdict",), DELETE)),
    "missing_size": edited(NO_TAGGANT, (("size",), DELETE)),
    "unknown_key": dict(VALID, verdicts="valid"),
    "unknown_taggant_key": edited(VALID, (("taggant", "full_hash_ok"), True)),
    "unknown_certificate_key": edited(VALID, (("taggant", "user", "thumbprint"), "00")),
    "unknown_verdict": edited(VALID, (("verdict",), "VALID")),
    "size_as_text": edited(VALID, (("size",), "3584")),
    "size_negative": edited(VALID, (("size",), -1)),
    "size_fraction": edited(VALID, (("size",), 1.5)),
    "sha256_lowercase": dict(NO_TAGGANT, sha256="e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
    "sha256_short": dict(NO_TAGGANT, sha256="E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B85"),
    "valid_without_taggant": edited(NO_TAGGANT, (("verdict",), "valid")),
    "valid_verdict_invalid_taggant": edited(INVALID, (("verdict",), "valid")),
    "invalid_verdict_valid_taggant": edited(VALID, (("verdict",), "invalid")),
    "invalid_pe_that_is_a_pe": edited(INVALID_PE, (("valid_pe",), True)),
    "no_taggant_with_a_taggant": edited(VALID, (("verdict",), "no_taggant")),
    "no_taggant_not_a_pe": edited(NO_TAGGANT, (("valid_pe",), False)),
    "top_reason_beside_a_taggant": dict(VALID, reason="no taggant stub at the entry point",
                                        reason_id="taggant.no_stub"),
    "reason_without_its_id": edited(NO_TAGGANT, (("reason_id",), DELETE)),
    "id_without_its_reason": edited(INVALID_PE, (("reason",), DELETE)),
    "unknown_reason_id": edited(INVALID_PE, (("reason_id",), "pe.no_mz")),
    "taggant_reason_without_its_id": edited(INVALID, (("taggant", "reason_id"), DELETE)),
    "unknown_taggant_reason_id": edited(INVALID, (("taggant", "reason_id"), "certificate revoked")),
    "valid_taggant_with_reason_id": edited(VALID, (("taggant", "reason_id"), "verification.failed")),
    "invalid_taggant_without_reason": edited(INVALID, (("taggant", "reason"), DELETE)),
    "valid_taggant_with_reason": edited(VALID, (("taggant", "reason"), "verification failed")),
    "valid_pe_as_text": edited(VALID, (("valid_pe",), "true")),
    "time_not_iso": edited(VALID, (("taggant", "spv", "not_before"), "Dec 15 16:37:43 2026 GMT")),
    "packer_version_two_parts": edited(VALID, (("taggant", "packer", "version"), "2.4")),
    "revoked_later_alone": edited(VALID, (("taggant", "revoked_later"), REVOCATION)),
    "revocation_of_unknown_certificate": edited(INVALID, (("taggant", "revoked"),
                                                          dict(REVOCATION, certificate="tsa"))),
    "location_missing": edited(VALID, (("taggant", "location"), DELETE)),
    "placement_unknown": edited(VALID, (("taggant", "location", "container", "placement"), "resource")),
    "range_of_no_bytes": edited(VALID, (("taggant", "location", "hash_map_ranges"), [{"offset": 0, "length": 0}])),
    "range_as_pair": edited(VALID, (("taggant", "location", "full_file_hash_ranges"), [[0, 152]])),
    "path_hex_lowercase": dict(NO_TAGGANT, path_hex="ff"),
    "path_hex_odd": dict(NO_TAGGANT, path_hex="FFF"),
    "skipped_with_verdict": dict(SKIPPED, verdict="invalid_pe"),
    "skipped_with_size": dict(SKIPPED, size=0),
    "skipped_without_error": {"path": "sub/gone"},
    "not_an_object": ["path", "verdict"],
}


@pytest.mark.parametrize("name", sorted(ACCEPTED))
def test_accepts_every_kind_of_line(name):
    assert validate_json_lines.problems(CHECK, ACCEPTED[name]) == []


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refuses_forged_lines(name):
    assert validate_json_lines.problems(CHECK, REFUSED[name]) != []


def test_checks_each_line_of_a_file():
    good = json.dumps(VALID).encode()
    bad = json.dumps(REFUSED["missing_verdict"]).encode()
    found, count = validate_json_lines.check_lines(CHECK, good + b"\n" + bad + b"\n" + b"{\n", "f")
    assert count == 3
    assert sorted({text.split(":")[1] for text in found}) == ["2", "3"]
    found, _ = validate_json_lines.check_lines(CHECK, good, "f")
    assert found == ["f: the last line does not end with a line break"]
