"""The entry of the command orvex-nodes, outside orvex.road, whose modules load numpy."""

from __future__ import annotations

import os


def main() -> int:
    # The command does no linear algebra: the BLAS threads numpy would start as it
    # loads could only spin beside the worker threads of the node build.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    from orvex.road.cli import main as run_command

    return run_command()
