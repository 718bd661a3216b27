# SPDX-License-Identifier: Apache-2.0
"""A scan spread over a real Dask LocalCluster writes the CLI's JSON Lines."""

import io
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

import taggant.distributed  # noqa: E402
from conftest import cli_json_lines  # noqa: E402
from test_scan import make_tree  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def test_cluster_scan_equals_cli_bytes(tmp_path, demo, anchors, client):
    root = make_tree(tmp_path / "tree", demo)
    _, expected, _ = cli_json_lines(root, anchors)
    out = io.StringIO()
    written = taggant.distributed.scan(client, str(root), out, batch=3, **anchors)
    assert out.getvalue().encode("utf-8") == expected
    assert written == expected.count(b"\n")


# Batches smaller than the files before the error, and one batch holding
# them all: neither may lose the files before it.
@pytest.mark.parametrize("batch", [2, 100])
def test_error_midway_writes_what_came_before(tmp_path, demo, anchors, client, batch):
    root = make_tree(tmp_path / "tree", demo, broken=True)
    status, expected, err = cli_json_lines(root, anchors, check=False)
    assert status == 1
    out = io.StringIO()
    with pytest.raises(taggant.Error) as caught:
        taggant.distributed.scan(client, str(root), out, batch=batch, **anchors)
    assert out.getvalue().encode("utf-8") == expected
    assert err.strip() == "Error: " + str(caught.value)


def test_a_killed_worker_loses_and_duplicates_nothing(tmp_path, demo, anchors, client):
    root = make_tree(tmp_path / "tree", demo)
    _, expected, _ = cli_json_lines(root, anchors)
    pids = client.run(os.getpid)

    # Kill the worker that runs the first (slowed) batch while it sleeps.
    def killer():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            busy = [address for address, keys in client.processing().items() if keys]
            if busy:
                time.sleep(0.5)
                os.kill(pids[busy[0]], signal.SIGKILL)
                return
            time.sleep(0.05)

    thread = threading.Thread(target=killer)
    thread.start()
    out = io.StringIO()
    taggant.distributed.scan(client, str(root), out, batch=100, _first_batch_delay=3.0, **anchors)
    thread.join()
    assert out.getvalue().encode("utf-8") == expected


def test_command_line_with_a_local_cluster(tmp_path, demo, anchors):
    root = make_tree(tmp_path / "tree", demo)
    _, expected, _ = cli_json_lines(root, anchors)
    out = tmp_path / "out.jsonl"
    done = subprocess.run([sys.executable, "-m", "taggant.distributed", "-i", str(root), "--json", str(out),
                           "--anchor", anchors["anchor"], "--anchor-tsa", anchors["anchor_tsa"], "--batch", "4"],
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == expected
