# SPDX-License-Identifier: Apache-2.0
"""Fixtures for the Python module's tests: the demo PKI and files, made by
scripts/make-demo-files.sh with this build's taggant-sign, and the taggant
program of the same build to compare against."""

import os
import pathlib
import subprocess

import pytest

TAGGANT = os.environ["TAGGANT_EXE"]
TAGGANT_SIGN = os.environ["TAGGANT_SIGN_EXE"]
SOURCE = pathlib.Path(os.environ["TAGGANT_SOURCE_DIR"])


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
    return status, out, err
