# SPDX-License-Identifier: Apache-2.0
"""Fixtures for the Python module's tests: the demo PKI and files, made by
scripts/make-demo-files.sh with this build's taggant-sign, and the taggant
program of the same build to compare against."""

import os
import pathlib
import subprocess
import sys

import pytest

TAGGANT = os.environ["TAGGANT_EXE"]
TAGGANT_SIGN = os.environ["TAGGANT_SIGN_EXE"]
SOURCE = pathlib.Path(os.environ["TAGGANT_SOURCE_DIR"])

sys.path.insert(0, str(SOURCE / "tests/support"))
import validate_json_lines  # noqa: E402

SCHEMA = validate_json_lines.validator()


def assert_meets_schema(data):
    """Every line of the JSON Lines bytes `data` meets docs/taggant.schema.json."""
    found, _ = validate_json_lines.check_lines(SCHEMA, data, "output")
    assert found == [], "\n".join(found)


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    out = tmp_path_factory.mktemp("demo")
    subprocess.run(["bash", str(SOURCE / "scripts/make-demo-files.sh"), TAGGANT_SIGN, str(out)], check=True)
    return out


@pytest.fixture(scope="session")
def anchors(demo):
    return {"anchor": str(demo / "pki/root.pem"), "anchor_tsa": str(demo / "pki/tsa-root.pem")}


def cli(args, anchors, check=True):
    """Runs the taggant program with the demo anchors; returns (status, stdout bytes, stderr text)."""
    command = [TAGGANT, "--anchor", anchors["anchor"], "--anchor-tsa", anchors["anchor_tsa"], *args]
    done = subprocess.run(command, capture_output=True)
    if check and done.returncode != 0:
        raise AssertionError(f"{command} failed with {done.returncode}: {done.stderr!r}")
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def cli_json_lines(path, anchors, *extra, check=True):
    status, out, err = cli(["-j", "1", "--json", "-", "-s", "-i", str(path), *extra], anchors, check=check)
    # The Python results are compared with these lines: checking them here
    # checks every kind of line the tests meet.
    assert_meets_schema(out)
    return status, out, err


@pytest.fixture(scope="session")
def other_anchors(demo, tmp_path_factory):
    """A second demo PKI's signers' root (fresh keys: the demo files do not
    chain to it), with the demo's time-stamping root."""
    out = tmp_path_factory.mktemp("other-demo")
    subprocess.run(["bash", str(SOURCE / "scripts/make-demo-files.sh"), TAGGANT_SIGN, str(out)], check=True,
                   capture_output=True)
    return {"anchor": str(out / "pki/root.pem"), "anchor_tsa": str(demo / "pki/tsa-root.pem")}
