"""A simple vehicle as binary STL parts: body, four wheels and two mirrors.

Every part is a closed surface whose triangles share their corners exactly, with
corners ordered counter-clockwise seen from outside and facet normals that agree.
Units are millimetres.

    python examples/sample_body.py OUTDIR [--resolution N]

As a module: `body_parts(resolution)` gives name -> (M, 3, 3) float32 corners,
`write_stl(path, corners)` writes one part, `write_sample_body(outdir)` all of them.
"""
import argparse
from pathlib import Path

import numpy as np

STL_RECORD = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
assert STL_RECORD.itemsize == 50


def _grid_triangles(rows, cols, wrap_rows=False, wrap_cols=False):
    """Index triples of a (rows, cols) vertex grid, two triangles per cell, counter-clockwise in (row, col)."""
    r_end = rows if wrap_rows else rows - 1
    c_end = cols if wrap_cols else cols - 1
    r, c = np.meshgrid(np.arange(r_end), np.arange(c_end), indexing="ij")
    r1, c1 = (r + 1) % rows, (c + 1) % cols
    a, b, cc, d = r * cols + c, r1 * cols + c, r1 * cols + c1, r * cols + c1
    return np.concatenate([np.stack([a, b, cc], -1).reshape(-1, 3), np.stack([a, cc, d], -1).reshape(-1, 3)])


def rounded_box(center, half_extents, exponent, n, lift=None):
    """A closed superellipsoid from a cube whose faces are n x n grids.

    `lift(x, z)` optionally scales the upper half's height (a cabin). The
    mapping is symmetric in the axes and sums in sorted order, so the corners of
    neighbouring faces meet at identical coordinates.
    """
    t = np.linspace(-1.0, 1.0, n + 1)
    u, v = np.meshgrid(t, t, indexing="ij")
    faces = []
    for axis in range(3):
        a, b = (axis + 1) % 3, (axis + 2) % 3
        for sign in (1.0, -1.0):
            cube = np.empty((n + 1, n + 1, 3))
            cube[..., axis], cube[..., a], cube[..., b] = sign, u, v
            tri = _grid_triangles(n + 1, n + 1)
            if sign < 0:
                tri = tri[:, [0, 2, 1]]
            faces.append(cube.reshape(-1, 3)[tri])
    cube = np.concatenate(faces)
    radius = np.sort(np.abs(cube) ** exponent, axis=-1).sum(axis=-1, keepdims=True) ** (1.0 / exponent)
    points = cube / radius * np.asarray(half_extents, dtype=np.float64)
    if lift is not None:
        upper = points[..., 2] > 0
        points[..., 2] = np.where(upper, points[..., 2] * lift(points[..., 0], points[..., 2]), points[..., 2])
    return (points + np.asarray(center, dtype=np.float64)).astype(np.float32)


def torus(center, major, minor, n_around, n_tube):
    """A closed torus around the y axis (a tyre), as triangles with exactly shared corners."""
    u = np.linspace(0.0, 2 * np.pi, n_around, endpoint=False)
    v = np.linspace(0.0, 2 * np.pi, n_tube, endpoint=False)
    uu, vv = np.meshgrid(u, v, indexing="ij")
    ring = major + minor * np.cos(vv)
    points = np.stack([ring * np.cos(uu), minor * np.sin(vv), ring * np.sin(uu)], -1).reshape(-1, 3)
    corners = (points + np.asarray(center, dtype=np.float64)).astype(np.float32)[
        _grid_triangles(n_around, n_tube, wrap_rows=True, wrap_cols=True)]
    # Outward is away from the tube's centre circle.
    centroid = corners.astype(np.float64).mean(axis=1) - center
    circle = centroid * [1, 0, 1]
    circle *= major / np.linalg.norm(circle, axis=1, keepdims=True)
    inward = np.einsum("ij,ij->i", facet_normals(corners), centroid - circle) < 0
    corners[inward] = corners[inward][:, [0, 2, 1]]
    return corners


def facet_normals(corners):
    """Unit right-hand normals of (M, 3, 3) corners, computed in double precision."""
    c = corners.astype(np.float64)
    n = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])
    return n / np.linalg.norm(n, axis=1, keepdims=True)


def _cabin(x, z):
    return 1.0 + 0.9 * np.exp(-(((x + 250.0) / 950.0) ** 2))


def body(resolution):
    return rounded_box((0.0, 0.0, 800.0), (2100.0, 900.0, 420.0), 4.0, resolution, lift=_cabin)


def body_parts(resolution=24):
    """Name -> (M, 3, 3) float32 corners of every part of the vehicle."""
    parts = {"body": body(resolution)}
    tube = max(8, resolution // 2)
    for name, (x, y) in {"wheel_front_left": (1350.0, 800.0), "wheel_front_right": (1350.0, -800.0),
                         "wheel_rear_left": (-1350.0, 800.0), "wheel_rear_right": (-1350.0, -800.0)}.items():
        parts[name] = torus((x, y, 340.0), 230.0, 110.0, 2 * tube, tube)
    small = max(4, resolution // 4)
    for name, y in {"mirror_left": 960.0, "mirror_right": -960.0}.items():
        parts[name] = rounded_box((500.0, y, 1230.0), (60.0, 90.0, 50.0), 3.0, small)
    return parts


def write_stl(path, corners, scramble=False, seed=0):
    """Writes corners (M, 3, 3) as binary STL with their facet normals.

    With `scramble`, about half the triangles store their last two corners
    swapped (the normal still points outward), as some exporters do.
    """
    normals = facet_normals(corners).astype(np.float32)
    stored = corners.copy()
    if scramble:
        flip = np.random.default_rng(seed).random(len(corners)) < 0.5
        stored[flip] = stored[flip][:, [0, 2, 1]]
    records = np.zeros(len(corners), dtype=STL_RECORD)
    records["normal"], records["corners"] = normals, stored
    header = b"sample vehicle part".ljust(80, b" ")
    with open(path, "wb") as out:
        out.write(header)
        out.write(np.uint32(len(records)).tobytes())
        out.write(records.tobytes())
    return Path(path)


def write_sample_body(outdir, resolution=24):
    """Writes every part as OUTDIR/{name}.stl and returns the paths."""
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    return [write_stl(outdir / f"{name}.stl", corners) for name, corners in body_parts(resolution).items()]


def main():
    parser = argparse.ArgumentParser(description="Write a simple vehicle as binary STL parts.")
    parser.add_argument("outdir", help="folder for the STL files (created when missing)")
    parser.add_argument("--resolution", type=int, default=24, help="grid cells along each edge of the body (default 24)")
    options = parser.parse_args()
    if options.resolution < 2:
        parser.error("--resolution must be at least 2")
    for path in write_sample_body(options.outdir, options.resolution):
        print(path)


if __name__ == "__main__":
    main()
