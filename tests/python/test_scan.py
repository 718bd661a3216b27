# SPDX-License-Identifier: Apache-2.0
"""taggant.scan walks and orders exactly as the taggant program does."""

import json
import os
import shutil

import pytest

import taggant
from conftest import cli_json_lines


def make_tree(root, demo, broken=False):
    """A tree of taggant and other files over three levels; with ``broken`` a
    dangling link sits in the middle level, which ends a run there."""
    files = demo / "files"
    names = sorted(os.listdir(files))
    levels = [root, root / "sub", root / "sub" / "deeper"]
    for k, name in enumerate(names):
        level = levels[k % len(levels)]
        level.mkdir(parents=True, exist_ok=True)
        shutil.copy(files / name, level / name)
    if broken:
        os.symlink(root / "nowhere", root / "sub" / "dangling.exe")
    return root


def cli_dicts(root, anchors, *extra):
    status, out, err = cli_json_lines(root, anchors, *extra, check=False)
    return status, [json.loads(line) for line in out.decode("utf-8").splitlines()], err


@pytest.mark.parametrize("jobs", [1, 2, 0])
def test_scan_equals_cli(tmp_path, demo, anchors, jobs):
    root = make_tree(tmp_path / "tree", demo)
    status, expected, _ = cli_dicts(root, anchors)
    assert status == 0
    assert list(taggant.scan(str(root), jobs=jobs, **anchors)) == expected
    assert len(expected) == len(os.listdir(demo / "files"))


def test_scan_with_sha256_equals_cli(tmp_path, demo, anchors):
    root = make_tree(tmp_path / "tree", demo)
    status, expected, _ = cli_dicts(root, anchors, "--sha256")
    assert status == 0
    assert all(len(line["sha256"]) == 64 for line in expected)
    assert list(taggant.scan(str(root), jobs=2, sha256=True, **anchors)) == expected


def test_error_midway_raises_after_the_files_before_it(tmp_path, demo, anchors):
    root = make_tree(tmp_path / "tree", demo, broken=True)
    status, expected, err = cli_dicts(root, anchors)
    assert status == 1
    got = []
    with pytest.raises(taggant.Error) as caught:
        for result in taggant.scan(str(root), jobs=2, **anchors):
            got.append(result)
    assert got == expected
    assert err.strip() == "Error: " + str(caught.value)


def test_keep_going_reports_the_skipped_file(tmp_path, demo, anchors):
    root = make_tree(tmp_path / "tree", demo, broken=True)
    status, expected, _ = cli_dicts(root, anchors, "--keep-going")
    assert status == 1
    got = list(taggant.scan(str(root), jobs=2, keep_going=True, **anchors))
    assert got == expected
    skipped = [r for r in got if "error" in r]
    assert [r["path"] for r in skipped] == [str(root / "sub" / "dangling.exe")]
