# SPDX-License-Identifier: Apache-2.0
"""Preload of the worker processes of ``python3 -m taggant.distributed``'s
local cluster.

They share the terminal's process group with the command, so Ctrl-C reaches
them as well as the command. The command alone answers it: it removes its
temporary output and shuts the cluster down, workers included. A worker that
took it too would die with a traceback of its own on the shared standard
error. The workers of the cluster's start inherit SIGINT ignored from the
command; this preload covers those started later, in place of one that died.
"""

import signal


def dask_setup(worker):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
