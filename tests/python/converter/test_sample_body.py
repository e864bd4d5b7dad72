"""The sample vehicle: closed, outward-facing parts that krinconv converts without dropping anything."""
import subprocess
import sys
from pathlib import Path

import numpy as np

from support import load_krin, run

SCRIPT = Path(__file__).resolve().parents[3] / "examples" / "sample_body.py"


def test_sample_body_converts_into_closed_outward_parts(tmp_path):
    made = subprocess.run([sys.executable, str(SCRIPT), "parts", "--resolution", "8"], cwd=tmp_path,
                          capture_output=True, text=True, check=True)
    names = ["body", "mirror_left", "mirror_right", "wheel_front_left", "wheel_front_right",
             "wheel_rear_left", "wheel_rear_right"]
    assert sorted(Path(line).stem for line in made.stdout.split()) == names
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n"), result.stderr
    krin = load_krin(tmp_path / "car.krin")
    assert sorted(krin.surfaces) == names
    for name, positions in krin.surfaces.items():
        triangles = krin.triangles[positions]
        edges = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
        directed = {tuple(edge) for edge in edges.tolist()}
        # Closed and consistently oriented: every edge once each way.
        assert len(directed) == len(edges) and all((b, a) in directed for a, b in directed), name
        corners = krin.vertices[triangles].astype(np.float64)
        volume = np.einsum("ij,ij->i", corners[:, 0], np.cross(corners[:, 1], corners[:, 2])).sum() / 6
        assert volume > 0, name  # outward normals enclose a positive volume
        euler = len(np.unique(triangles)) - len(edges) // 2 + len(triangles)
        assert euler == (0 if name.startswith("wheel") else 2), name


def test_sample_body_refuses_a_tiny_resolution(tmp_path):
    made = subprocess.run([sys.executable, str(SCRIPT), "parts", "--resolution", "1"], cwd=tmp_path,
                          capture_output=True, text=True)
    assert made.returncode == 2 and "--resolution must be at least 2" in made.stderr
