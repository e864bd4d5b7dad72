"""The demo: its outputs from the sample body, its own input folder, its option errors."""
import base64
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from support import UP, run_demo, write_stl

pytest.importorskip("matplotlib")


def vtp_arrays(path):
    arrays = {}
    for element in ET.parse(path).getroot().iter("DataArray"):
        raw = base64.b64decode(element.text)
        assert int(np.frombuffer(raw[:8], "<u8")[0]) == len(raw) - 8
        dtype = {"Float32": "<f4", "Int32": "<i4", "Int64": "<i8"}[element.get("type")]
        arrays[element.get("Name")] = np.frombuffer(raw[8:], dtype).reshape(
            -1, int(element.get("NumberOfComponents")))
    return arrays


def test_sample_body_end_to_end(demo_run):
    lines = demo_run.stdout.splitlines()
    assert [l.split()[0] for l in lines[:7]] == ["1", "2", "3", "4", "5", "6", "7"]
    assert all(re.search(r"\(\d+\.\d\d s\)$", l) for l in lines[:7])
    n_nodes = int(re.search(r"(\d+) nodes \(", lines[4]).group(1))
    assert "max level 2" in lines[3]

    for name in ["body.krin", "blocks.obj", "nodes.vtp", "nodes_front.png", "nodes_side.png",
                 "nodes_top.png"]:
        assert (demo_run.out / name).stat().st_size > 0, name
    assert (demo_run.out / "nodes_top.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    arrays = vtp_arrays(demo_run.out / "nodes.vtp")
    assert len(arrays["Points"]) == len(arrays["area"]) == n_nodes > 0
    assert set(np.unique(arrays["level"])) == {0, 1, 2}
    np.testing.assert_allclose(np.linalg.norm(arrays["normal"], axis=1), 1.0, rtol=1e-4)

    # Every level covers the whole surface, so each level's nodes carry the mesh area.
    rows = [l.split() for l in lines if re.match(r"^[0-2]\s+\d+\s", l)]
    assert [r[0] for r in rows] == ["0", "1", "2"]
    for _, nodes, node_area, mesh_area, *_ in rows:
        assert int(nodes) > 0
        assert float(node_area) == pytest.approx(float(mesh_area), rel=1e-3)
    assert sum(int(r[1]) for r in rows) == n_nodes


def test_own_input_folder_and_bad_options(tmp_path):
    stl = tmp_path / "parts"
    stl.mkdir()
    write_stl(stl / "plate.stl", [(UP, (0, 0, 0), (1, 0, 0), (0, 1, 0))])
    done = run_demo("--input", str(stl), "--depth", "1", "--out", str(tmp_path / "out"))
    assert done.returncode == 0, done.stderr
    assert re.search(r"^plate\s+1\s+3$", done.stdout, re.M)

    for args, message in [(["--depth", "7"], "--depth must be between 0 and 6, got 7"),
                          (["--input", str(tmp_path / "none")], "is not a folder")]:
        done = run_demo(*args, "--out", str(tmp_path / "bad"))
        assert done.returncode == 2 and message in done.stderr

    (tmp_path / "empty").mkdir()
    done = run_demo("--input", str(tmp_path / "empty"), "--out", str(tmp_path / "bad"))
    assert done.returncode == 1 and "holds no .stl file" in done.stderr
    done = run_demo("--input", str(stl), "--out", str(stl / "plate.stl"))
    assert done.returncode == 1 and done.stderr.startswith("demo: ") and "File exists" in done.stderr
