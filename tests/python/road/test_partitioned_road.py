"""The sample body's nodes built by 1, 2 and 4 MPI ranks, each for its own blocks,
against the nodes of one process."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from support import record_bytes, sample_forest, single_process

HERE = Path(__file__).resolve().parent
DEPTH = 3

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the MPI runtime is not built with the sanitizers")


def mpirun(n_ranks, *command):
    program = shutil.which("mpirun")
    if program is None:
        pytest.fail("mpirun not found: scripts/bootstrap.sh installs openmpi-bin")
    root = ["--allow-run-as-root"] if os.geteuid() == 0 else []
    done = subprocess.run([program, *root, "--oversubscribe", "-n", str(n_ranks), *command],
                          capture_output=True, text=True, timeout=120, cwd=HERE)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="module")
def single():
    body, triangles = sample_forest(DEPTH)
    return single_process(body.forest, body.vertices, triangles, body.extent)


@pytest.mark.parametrize("n_ranks", [1, 2, 4])
def test_ranks_together_make_exactly_the_nodes_of_one_process(tmp_path, single, n_ranks):
    mpirun(n_ranks, sys.executable, str(HERE / "partitioned_sample.py"), str(DEPTH),
           str(tmp_path))
    ranks = [np.load(tmp_path / f"rank{r}.npz") for r in range(n_ranks)]
    single_nodes, single_affected = single

    union = np.concatenate([r["nodes"] for r in ranks])
    assert np.array_equal(record_bytes(union), record_bytes(single_nodes))
    for r in ranks:
        # Each node comes from the rank that owns its block, numbered and ordered locally.
        mem_idx = np.full(len(single_affected), -1)
        mem_idx[r["own"]] = np.arange(len(r["own"]))
        assert np.all(mem_idx[r["block_idx"]] >= 0)
        assert np.all(np.diff(mem_idx[r["block_idx"]]) >= 0)
        assert np.array_equal(r["nodes"]["global_idx"], np.arange(len(r["nodes"])))
    assert np.array_equal(np.bitwise_or.reduce([r["affected"] for r in ranks]), single_affected)

    counts = np.array([len(r["nodes"]) for r in ranks])
    assert np.all(np.abs(counts - counts.mean()) <= 0.25 * counts.mean()), counts
