"""--threads: the same .krin bytes for any thread count, and the count refused when it is no count."""
import os
import sys

import numpy as np
import pytest

from support import ROOT, load_krin, run, write_stl

sys.path.insert(0, str(ROOT / "examples"))
import sample_body  # noqa: E402


def test_the_krin_is_the_same_for_any_thread_count(tmp_path):
    # Over a hundred thousand triangles in shuffled order: many chunks of every stage, and parts that
    # were dropped, flipped and shared.
    torus = sample_body.torus((0.0, 0.0, 0.0), 40.0, 10.0, 256, 200)
    torus = torus[np.random.default_rng(5).permutation(len(torus))]
    tiny = np.arange(5, len(torus), 997)  # left out by their area, in every chunk
    torus[tiny] = np.float32([[0, 0, 0], [1e-4, 0, 0], [0, 1e-4, 0]])
    (tmp_path / "parts").mkdir()
    sample_body.write_stl(tmp_path / "parts" / "torus.stl", torus, scramble=True)
    sample_body.write_stl(tmp_path / "parts" / "wheel.stl", sample_body.body_parts(12)["wheel_front_left"])
    write_stl(tmp_path / "parts" / "dropped.stl", [((0.0, 0.0, 1.0), (0, 0, 0), (0.001, 0, 0), (0, 0.001, 0))])
    outputs = {}
    for threads in (1, 2, 4, os.cpu_count()):
        result = run("-d", "parts", "-o", f"{threads}.krin", "--threads", threads, "--report", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        outputs[threads] = (result.stdout.replace(f"{threads}.krin", ""), result.stderr,
                            (tmp_path / f"{threads}.krin").read_bytes())
    assert len(set(outputs.values())) == 1
    kept = np.sort(np.delete(torus, tiny, axis=0), axis=1)
    krin = load_krin(tmp_path / "1.krin")
    assert np.array_equal(np.sort(krin.corners()[krin.surfaces["torus"]], axis=1), kept)


@pytest.mark.parametrize("value", ["0", "-1", "two", "1.5", ""])
def test_a_thread_count_that_is_no_count_is_refused(tmp_path, value):
    result = run("-f", "a.stl", "-o", "a.krin", "--threads", value, cwd=tmp_path)
    assert result.returncode == 2 and "--threads" in result.stderr
    assert not (tmp_path / "a.krin").exists()


@pytest.mark.parametrize("fault, message", [
    ("in-plane", "Normal invalid for triangle ["),  # found by orientation
    ("zero", "0.0000 != 1.0000 by more than 0.0000\n"),  # found while reading
])
def test_the_first_faulty_triangle_is_reported_for_any_thread_count(tmp_path, fault, message):
    corners = sample_body.torus((0.0, 0.0, 0.0), 40.0, 10.0, 256, 200)
    records = np.zeros(len(corners), dtype=sample_body.STL_RECORD)
    records["normal"], records["corners"] = sample_body.facet_normals(corners), corners
    for bad in (97_000, 70_001):  # in two far chunks
        c = corners[bad].astype(np.float64)
        records["normal"][bad] = (c[1] - c[0]) / np.linalg.norm(c[1] - c[0]) if fault == "in-plane" else 0
    (tmp_path / "torus.stl").write_bytes(b" " * 80 + np.uint32(len(records)).tobytes() + records.tobytes())
    messages = {run("-f", "torus.stl", "-o", "t.krin", "--threads", threads, cwd=tmp_path).stderr
                for threads in (1, 2, 4, os.cpu_count())}
    assert len(messages) == 1
    text = messages.pop()
    assert text.startswith(message) and "\nin torus.stl, record 70001" in text
