# SPDX-License-Identifier: Apache-2.0
"""python3 -m taggant.distributed behaves as the taggant program where their
options overlap: statuses, warnings, Error lines, and an output that is
written whole or not at all."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

distributed = pytest.importorskip("distributed")

from conftest import TAGGANT, assert_meets_schema  # noqa: E402


@pytest.fixture(scope="module")
def scheduler():
    """A running cluster for the command to join: a local cluster of its own
    costs seconds per run."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, silence_logs=40)
    yield cluster.scheduler_address
    cluster.close()


def command_line(args, anchors):
    return [sys.executable, "-m", "taggant.distributed", "--anchor", anchors["anchor"],
            "--anchor-tsa", anchors["anchor_tsa"], *args]


def command(args, anchors, stdout=subprocess.PIPE):
    """Runs the cluster command with the demo anchors; returns (status, stdout bytes, stderr bytes)."""
    done = subprocess.run(command_line(args, anchors), stdout=stdout, stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout, done.stderr


def program(args, anchors):
    done = subprocess.run([TAGGANT, "--anchor", anchors["anchor"], "--anchor-tsa", anchors["anchor_tsa"],
                           "-j", "1", "-s", *args], capture_output=True, timeout=120)
    # The command's lines are compared with these: checked here, they are
    # checked for both.
    if "--json" in args and args[args.index("--json") + 1] == "-":
        assert_meets_schema(done.stdout)
    return done.returncode, done.stdout, done.stderr


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def tree(root, demo, *files, dangling=None):
    """ROOT holding copies of demo files, and when asked a dangling link in a
    folder below, which the walk meets after them."""
    root.mkdir(parents=True)
    for name in files:
        shutil.copy(demo / "files" / name, root / name)
    if dangling is not None:
        (root / "sub").mkdir()
        os.symlink(root / "nowhere", os.fsencode(root / "sub") + b"/" + dangling)
    return root


VALID, INVALID, NO_TAGGANT, NOT_PE = "valid-pe32.exe", "tampered.exe", "no-taggant-pe32.exe", "not-a-pe.txt"
# A name that is not UTF-8 and holds what the quoting and the console escape.
HOSTILE = b'dang\xff"&\n.exe'

# (files, dangling link, options, exit status of the command and of the
# program alike).
CASES = {
    "all valid": ((VALID, "valid-pe32plus-in-section.exe"), None, ["--exit-code"], 0),
    "one invalid": ((VALID, INVALID), None, ["--exit-code"], 2),
    "invalid and skipped": ((VALID, INVALID), HOSTILE, ["--exit-code", "--keep-going"], 2),
    "invalid, then an error": ((INVALID,), b"z.exe", ["--exit-code"], 2),
    "no taggant": ((VALID, NO_TAGGANT), None, ["--exit-code"], 3),
    "not a PE image": ((NOT_PE,), None, ["--exit-code"], 3),
    "nothing analysed": ((), None, ["--exit-code"], 3),
    "skipped only": ((VALID,), HOSTILE, ["--exit-code", "--keep-going"], 1),
    "skipped, no exit code": ((VALID, INVALID), HOSTILE, ["--keep-going"], 1),
    "an error, no exit code": ((VALID,), b"z.exe", [], 1),
    "sha256": ((VALID, NOT_PE), None, ["--sha256", "--exit-code"], 3),
}


@pytest.mark.parametrize("files, dangling, options, status", CASES.values(), ids=CASES.keys())
def test_statuses_and_standard_error_as_the_program(tmp_path, demo, anchors, scheduler, files, dangling, options,
                                                    status):
    root = tree(tmp_path / "tree", demo, *files, dangling=dangling)
    out = tmp_path / "out.jsonl"
    got = command(["--scheduler", scheduler, "-i", str(root), "--json", str(out), *options], anchors)
    expected = program(["-i", str(root), "--json", "-", *options], anchors)
    assert got[0] == status, got[2]
    assert expected[0] == status, expected[2]
    assert out.read_bytes() == expected[1]
    # The skipped files' warnings and the Error line, byte for byte.
    assert got[2] == expected[2]
    assert got[2].count(b"Warning: skipped ") == (dangling is not None and "--keep-going" in options)
    assert got[2].count(b"Error: ") == (dangling is not None and "--keep-going" not in options)
    assert temporaries(tmp_path) == []


def test_a_bad_scheduler_is_one_error_line_within_ten_seconds(tmp_path, demo, anchors):
    out = tmp_path / "out.jsonl"
    out.write_bytes(b"earlier\n")
    with socket_nobody_listens_on() as address:
        start = time.monotonic()
        status, _, err = command(["--scheduler", address, "-i", str(demo / "files"), "--json", str(out)], anchors)
        elapsed = time.monotonic() - start
    assert status == 1
    assert err.startswith(b"Error: ") and err.count(b"\n") == 1, err
    assert elapsed < 10
    assert out.read_bytes() == b"earlier\n"
    assert temporaries(tmp_path) == []


class socket_nobody_listens_on:
    """A loopback address whose port was free a moment ago: connections to it are refused."""

    def __enter__(self):
        import socket
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        return "tcp://127.0.0.1:%d" % port

    def __exit__(self, *exc):
        return False


# Outputs refused before the cluster is reached: the scheduler given does not
# answer, so a check made after connecting would print its error instead.
@pytest.mark.parametrize("output, message", [
    ("missing/out.jsonl", "Error: Failed to create JSON file {output}\n"),
    ("folder", "Error: Failed to create JSON file {output}\n"),
    ("tree/" + VALID, "Error: The JSON file {output} is the input file {output}\n"),
], ids=["no such folder", "a directory", "the input file"])
def test_an_output_that_cannot_be_written_is_refused_first(tmp_path, demo, anchors, output, message):
    tree(tmp_path / "tree", demo, VALID)
    (tmp_path / "folder").mkdir()
    before = (tmp_path / "tree" / VALID).read_bytes()
    output = str(tmp_path / output)
    root = output if output.endswith(VALID) else str(tmp_path / "tree")
    with socket_nobody_listens_on() as address:
        status, _, err = command(["--scheduler", address, "-i", root, "--json", output], anchors)
    assert status == 1
    assert err.decode() == message.format(output=output)
    assert (tmp_path / "tree" / VALID).read_bytes() == before
    assert temporaries(tmp_path) == [] and temporaries(tmp_path / "tree") == []


def test_an_output_inside_the_tree_is_not_scanned(tmp_path, demo, anchors, scheduler):
    root = tree(tmp_path / "tree", demo, VALID, INVALID)
    out = root / "out.jsonl"
    out.write_bytes(b"earlier\n")
    os.link(out, root / "another-name.jsonl")
    status, _, err = command(["--scheduler", scheduler, "-i", str(root), "--json", str(out), "--batch", "1"],
                             anchors)
    assert status == 0, err
    _, expected, _ = program(["-i", str(root / VALID), "--json", "-"], anchors)
    _, invalid, _ = program(["-i", str(root / INVALID), "--json", "-"], anchors)
    assert sorted(out.read_bytes().splitlines()) == sorted((expected + invalid).splitlines())
    assert temporaries(root) == []


@pytest.fixture
def full_disk(tmp_path):
    """A 64 KiB file system holding an earlier output."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)]).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    try:
        (disk / "out.jsonl").write_bytes(b"earlier\n")
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def many_lines(root, demo):
    """Far more than 64 KiB of JSON Lines: links to one file with a large result."""
    root.mkdir()
    for k in range(120):
        os.symlink(demo / "files" / "timestamped-hash-map.exe", root / ("f%03d.exe" % k))
    return root


def test_a_full_disk_keeps_the_earlier_output(tmp_path, demo, anchors, scheduler, full_disk):
    root = many_lines(tmp_path / "tree", demo)
    out = full_disk / "out.jsonl"
    status, _, err = command(["--scheduler", scheduler, "-i", str(root), "--json", str(out), "--exit-code",
                              "--batch", "8"], anchors)
    assert status == 1
    assert err.decode() == "Error: Failed to write JSON lines to %s\n" % out
    assert out.read_bytes() == b"earlier\n"
    assert temporaries(full_disk) == []


def test_a_failed_write_to_standard_output_is_an_error(tmp_path, demo, anchors, scheduler):
    root = many_lines(tmp_path / "tree", demo)
    with open("/dev/full", "wb") as full:
        status, _, err = command(["--scheduler", scheduler, "-i", str(root), "--json", "-"], anchors, stdout=full)
    assert status == 1
    assert err == b"Error: Failed to write JSON lines on standard output\n"


def slow_tree(root, demo):
    """Files whose taggant covers a long hole to hash: seconds of work in all,
    however fast the processor; the signal cuts it short."""
    root.mkdir()
    for k in range(16):
        path = root / ("v%d.exe" % k)
        shutil.copy(demo / "files" / VALID, path)
        os.truncate(path, 256 << 20)
    return root


# Ctrl-C reaches the whole process group, the local cluster's workers too;
# SIGTERM comes to the command alone.
@pytest.mark.parametrize("number, group, local, status", [
    (signal.SIGINT, True, True, 130),
    (signal.SIGTERM, False, False, 143),
], ids=["Ctrl-C, local cluster", "SIGTERM, scheduler"])
def test_a_signal_mid_scan_keeps_the_earlier_output(tmp_path, demo, anchors, scheduler, number, group, local, status):
    root = slow_tree(tmp_path / "tree", demo)
    out = tmp_path / "out.jsonl"
    out.write_bytes(b"earlier\n")
    where = [] if local else ["--scheduler", scheduler]
    process = subprocess.Popen(command_line([*where, "-i", str(root), "--json", str(out), "--batch", "1"], anchors),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        # Mid-scan: the first lines are in the temporary file.
        deadline = time.monotonic() + 60
        while not any((tmp_path / name).stat().st_size for name in temporaries(tmp_path)):
            assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
            time.sleep(0.05)
        if group:
            os.killpg(process.pid, number)
        else:
            process.send_signal(number)
        _, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == status
    assert err == b""
    assert out.read_bytes() == b"earlier\n"
    assert temporaries(tmp_path) == []


@pytest.mark.parametrize("argv, scheduler, sha256", [
    (["--s", "tcp://a:1"], "tcp://a:1", False),
    (["--s=tcp://b:2", "--sha256"], "tcp://b:2", True),
    (["--sha", "--scheduler", "tcp://c:3"], "tcp://c:3", True),
])
def test_s_still_abbreviates_scheduler_beside_sha256(argv, scheduler, sha256):
    import taggant._distributed_command
    args = taggant._distributed_command._parse([*argv, "-i", "root", "--json", "out"])
    assert (args.scheduler, args.sha256) == (scheduler, sha256)


# --- repeated options, relative paths, the client's trust ----------------------

def bare_command(args, cwd=None, env=None):
    """The cluster command with no option added: (status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "taggant.distributed", *args], capture_output=True, timeout=120,
                          cwd=cwd, env=env)
    return done.returncode, done.stdout, done.stderr


def bare_program(args, cwd=None, env=None):
    done = subprocess.run([TAGGANT, "-j", "1", "-s", *args], capture_output=True, timeout=120, cwd=cwd, env=env)
    if "--json" in args and args[args.index("--json") + 1] == "-":
        assert_meets_schema(done.stdout)
    return done.returncode, done.stdout, done.stderr


def other_pki(other_anchors):
    folder = os.path.dirname(other_anchors["anchor"])
    return {"anchor": other_anchors["anchor"], "anchor_tsa": os.path.join(folder, "tsa-root.pem")}


# (options after --scheduler; {demo}, {files} and {other_*} are filled in;
# lines written; exit status of both)
REPEATED = {
    "-i twice, INVALID first": (["-i", "{files}/" + INVALID, "-i", "{files}/" + VALID, "--exit-code",
                                 "--anchor", "{anchor}", "--anchor-tsa", "{anchor_tsa}"], 2, 2),
    "-i twice, a folder then a file": (["-i", "{files}", "-i", "{files}/" + VALID, "--anchor", "{anchor}",
                                        "--anchor-tsa", "{anchor_tsa}"], None, 0),
    "--anchor twice, the signers' root last": (["-i", "{files}/" + VALID, "--exit-code",
                                                "--anchor", "{other_anchor}", "--anchor", "{anchor}",
                                                "--anchor-tsa", "{anchor_tsa}"], 1, 0),
    "--anchor twice, the signers' root first": (["-i", "{files}/" + VALID, "--exit-code",
                                                 "--anchor", "{anchor}", "--anchor", "{other_anchor}",
                                                 "--anchor-tsa", "{anchor_tsa}"], 1, 0),
    "--anchor-tsa twice": (["-i", "{files}/timestamped.exe", "--exit-code", "--anchor", "{anchor}",
                            "--anchor-tsa", "{other_anchor_tsa}", "--anchor-tsa", "{anchor_tsa}"], 1, 0),
}


@pytest.mark.parametrize("options, lines, status", REPEATED.values(), ids=REPEATED.keys())
def test_repeated_options_as_the_program(tmp_path, demo, anchors, other_anchors, scheduler, options, lines, status):
    other = other_pki(other_anchors)
    fill = {"files": str(demo / "files"), "anchor": anchors["anchor"], "anchor_tsa": anchors["anchor_tsa"],
            "other_anchor": other["anchor"], "other_anchor_tsa": other["anchor_tsa"]}
    options = [option.format(**fill) for option in options]
    out = tmp_path / "out.jsonl"
    got = bare_command(["--scheduler", scheduler, *options, "--json", str(out)])
    expected = bare_program([*options, "--json", "-"])
    assert (got[0], expected[0]) == (status, status), got[2]
    assert out.read_bytes() == expected[1]
    assert got[2] == expected[2]
    if lines is not None:
        assert out.read_bytes().count(b"\n") == lines


def test_relative_paths_are_the_clients(tmp_path, demo, anchors, scheduler):
    """The workers run in another folder: every relative name is resolved on
    the client, and reported as given."""
    work = tmp_path / "work"
    tree(work / "tree", demo, VALID, INVALID, dangling=b"z.exe")
    shutil.copy(demo / "revocation/revoked-user.exe", work / "tree" / "revoked.exe")
    (work / "pki").mkdir()
    for name in ("root.pem", "tsa-root.pem", "spv-revoked.crl"):
        shutil.copy(demo / "pki" / name, work / "pki" / name)
    assert os.getcwd() != str(work)
    options = ["-i", "tree", "-i", "tree/" + VALID, "--anchor", "pki/root.pem", "--anchor-tsa", "pki/tsa-root.pem",
               "--revoked", "pki/spv-revoked.crl", "--exit-code"]
    got = bare_command(["--scheduler", scheduler, *options, "--json", "out.jsonl"], cwd=work)
    expected = bare_program([*options, "--json", "-"], cwd=work)
    assert expected[0] == 2 and b'"path":"tree/' in expected[1] and b"revoked" in expected[1]
    # The dangling link ends the run with its name as given.
    assert expected[2] == b'Error: bad open: No such file or directory: "tree/sub/z.exe"\n'
    assert got[0] == expected[0], got[2]
    assert (work / "out.jsonl").read_bytes() == expected[1]
    assert got[2] == expected[2]


@pytest.fixture(scope="module")
def roots_folders(demo, other_anchors, tmp_path_factory):
    """Anchor folders: one with the demo signers' root, one with the other
    PKI's, one empty."""
    base = tmp_path_factory.mktemp("anchor-folders")
    folders = {}
    for name, root in (("demo", demo / "pki/root.pem"), ("other", other_anchors["anchor"]), ("empty", None)):
        folders[name] = base / name
        (folders[name] / "signers").mkdir(parents=True)
        if root is not None:
            shutil.copy(root, folders[name] / "signers" / "root.pem")
    return folders


@pytest.fixture(scope="module")
def trusting_workers(demo, roots_folders):
    """A cluster whose workers' environment trusts the demo root and revokes
    its User: neither may count."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       silence_logs=40,
                                       env={"TAGGANT_ANCHOR_DIR": str(roots_folders["demo"]),
                                            "TAGGANT_ANCHOR": str(demo / "pki/root.pem"),
                                            "TAGGANT_REVOKED": str(demo / "pki/spv-revoked.crl")})
    yield cluster.scheduler_address
    cluster.close()


@pytest.mark.parametrize("client_folder, verdict", [("empty", "invalid"), ("other", "invalid"), ("demo", "valid")])
def test_the_workers_trust_is_the_clients(tmp_path, demo, anchors, roots_folders, trusting_workers, client_folder,
                                          verdict):
    env = {key: value for key, value in os.environ.items()
           if key not in ("TAGGANT_ANCHOR", "TAGGANT_ANCHOR_TSA", "TAGGANT_REVOKED")}
    env["TAGGANT_ANCHOR_DIR"] = str(roots_folders[client_folder])
    files = [str(demo / "files" / VALID), str(demo / "revocation/revoked-user.exe")]
    options = ["-i", files[0], "-i", files[1], "--anchor-tsa", anchors["anchor_tsa"]]
    out = tmp_path / "out.jsonl"
    got = bare_command(["--scheduler", trusting_workers, *options, "--json", str(out)], env=env)
    expected = bare_program([*options, "--json", "-"], env=env)
    assert got[0] == expected[0] == 0, got[2]
    assert out.read_bytes() == expected[1]
    assert [json.loads(line)["verdict"] for line in expected[1].splitlines()] == [verdict, verdict]
    assert all("revoked" not in (json.loads(line)["taggant"] or {}) for line in expected[1].splitlines())


def test_dask_logs_stay_quiet(tmp_path, demo, anchors, scheduler):
    """A worker lost mid-gather makes distributed.client log a warning of its
    own, through a logger with a level and a handler of its own: the
    command's standard error holds its own lines alone."""
    root = tree(tmp_path / "tree", demo, VALID)
    script = (
        "import logging, sys\n"
        "import taggant._distributed_command as command\n"
        "connect = command._connect\n"
        "def noisy(*args):\n"
        "    made = connect(*args)\n"
        "    for name in ('distributed.client', 'distributed.worker', 'distributed', 'distributed.comm.tcp'):\n"
        "        logging.getLogger(name).error(\"Couldn't gather 1 keys\")\n"
        "    return made\n"
        "command._connect = noisy\n"
        "sys.exit(command.main())\n")
    done = subprocess.run([sys.executable, "-c", script, "--scheduler", scheduler, "-i", str(root), "--json",
                           str(tmp_path / "out.jsonl"), "--anchor", anchors["anchor"], "--anchor-tsa",
                           anchors["anchor_tsa"], "--keep-going"], capture_output=True, timeout=120)
    assert done.returncode == 0
    assert done.stderr == b""


def children(pid):
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += f.read().split()
        except OSError:
            pass
    return found


def test_ctrl_c_while_the_local_cluster_starts(tmp_path, demo, anchors):
    """Held until the cluster is up, then taken: status 130, the earlier
    output kept, no temporary file, and no worker's traceback."""
    root = tree(tmp_path / "tree", demo, VALID)
    out = tmp_path / "out.jsonl"
    out.write_bytes(b"earlier\n")
    process = subprocess.Popen(command_line(["-i", str(root), "--json", str(out)], anchors),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        # The first worker process is being started: the cluster is not up
        # before every worker is.
        deadline = time.monotonic() + 60
        while not children(process.pid):
            assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
            time.sleep(0.01)
        os.killpg(process.pid, signal.SIGINT)
        _, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130
    assert err == b""
    assert out.read_bytes() == b"earlier\n"
    assert temporaries(tmp_path) == []
