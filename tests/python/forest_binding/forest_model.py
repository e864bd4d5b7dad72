"""A brute-force model of the forest's refinements: every leaf against every
triangle or box in numpy, divided with PyForest.divide."""
import itertools
import sys

import numpy as np

from support import ROOT

sys.path.insert(0, str(ROOT / "examples"))
from sample_body import rounded_box, torus  # noqa: E402,F401


def cross(u, v):
    return np.stack([u[..., 1] * v[..., 2] - u[..., 2] * v[..., 1], u[..., 2] * v[..., 0] - u[..., 0] * v[..., 2],
                     u[..., 0] * v[..., 1] - u[..., 1] * v[..., 0]], axis=-1)


def apart_along(n, v, lo, hi):
    """Whether corners v (..., 3, 3) and boxes [lo, hi] (..., 3) are apart along n (..., 3)."""
    p = (n[..., None, 0] * v[..., 0] + n[..., None, 1] * v[..., 1]) + n[..., None, 2] * v[..., 2]
    a, b = n * lo, n * hi
    low, high = np.minimum(a, b), np.maximum(a, b)
    box_lo = (low[..., 0] + low[..., 1]) + low[..., 2]
    box_hi = (high[..., 0] + high[..., 1]) + high[..., 2]
    return (n != 0).any(axis=-1) & ((p.min(axis=-1) > box_hi) | (p.max(axis=-1) < box_lo))


def touching(v, lo, hi):
    """(blocks, triangles): whether triangle corners v (M, 3, 3) touch the
    closed boxes [lo, hi] (B, 3), by separating axes in double."""
    near = ((v.min(axis=1)[None] <= hi[:, None]).all(axis=-1)
            & (v.max(axis=1)[None] >= lo[:, None]).all(axis=-1))
    box, tri = np.nonzero(near)
    v, lo, hi = v[tri], lo[box], hi[box]
    edges = [v[:, 1] - v[:, 0], v[:, 2] - v[:, 1], v[:, 0] - v[:, 2]]
    apart = apart_along(cross(edges[0], edges[1]), v, lo, hi)
    zero = np.zeros(len(v))
    for e in edges:
        for axis in ((zero, e[:, 2], -e[:, 1]), (-e[:, 2], zero, e[:, 0]), (e[:, 1], -e[:, 0], zero)):
            apart |= apart_along(np.stack(axis, axis=-1), v, lo, hi)
    near[box[apart], tri[apart]] = False
    return near


class Blocks:
    """Every block of a forest: level, minimum corner (root-block units), leaf or not."""

    def __init__(self, forest):
        arrays = forest.block_arrays()
        self.lvl = arrays["level"]
        self.lo = arrays["corner"]
        self.hi = self.lo + (0.5**self.lvl)[:, None]
        self.leaf = arrays["first_child"] < 0

    def touching_surface(self, forest, corners, grow):
        """Per block: whether its grown box touches a triangle."""
        size = float(forest.block_size)
        lo = self.lo * size - grow
        hi = (self.lo + (0.5**self.lvl)[:, None]) * size + grow
        return np.concatenate([touching(corners, lo[i:i + 256], hi[i:i + 256]).any(axis=1)
                               for i in range(0, len(lo), 256)] or [np.zeros(0, bool)])

    def deepest_outside_neighbour(self, forest):
        """Per block: the deepest level of the leaves outside it whose closed
        boxes touch it, across periodic borders too; -1 when there is none."""
        extent = np.array(forest.root_counts, np.float64)
        lo, hi, lvl = self.lo[self.leaf], self.hi[self.leaf], self.lvl[self.leaf]
        deepest = np.full(len(self.lo), -1)
        for d in itertools.product((-1, 0, 1), repeat=3):
            if any(k != 0 and not p for k, p in zip(d, forest.periodic)):
                continue
            a, b = lo + np.array(d) * extent, hi + np.array(d) * extent
            for i in range(0, len(self.lo), 256):
                own_lo, own_hi = self.lo[i:i + 256, None], self.hi[i:i + 256, None]
                inside = ((a >= own_lo) & (b <= own_hi)).all(axis=-1)
                near = ((a <= own_hi) & (b >= own_lo)).all(axis=-1) & ~inside
                deepest[i:i + 256] = np.maximum(deepest[i:i + 256], np.where(near, lvl, -1).max(axis=1))
        return deepest


def brute_force_refinement(forest, corners, levels, margin):
    """Level by level, divides every leaf below a triangle's level whose box,
    grown by that triangle's margin, touches it, until none is left; levels:
    one for all triangles or one per triangle."""
    levels = np.broadcast_to(np.asarray(levels), (len(corners),))

    def wanted(blocks, lvl):
        touched = np.zeros(len(blocks.lvl), bool)
        for level in np.unique(levels[levels > lvl]):
            touched |= blocks.touching_surface(forest, corners[levels == level], margin * 0.5**level)
        return touched

    for lvl in range(int(levels.max(initial=0))):
        divide_until_none(forest, lvl, wanted)


def brute_force_box(forest, lower, upper, level):
    """Divides every leaf below `level` whose closed box meets [lower, upper] until none is left."""
    def meeting(blocks, lvl):
        size = float(forest.block_size)
        return ((blocks.lo * size <= upper) & (blocks.hi * size >= lower)).all(axis=1)

    for lvl in range(level):
        divide_until_none(forest, lvl, meeting)


def divide_until_none(forest, lvl, wanted):
    """Divides the leaves of level lvl that wanted(blocks, lvl) names until there are none."""
    while True:
        blocks = Blocks(forest)
        todo = np.flatnonzero(blocks.leaf & (blocks.lvl == lvl) & wanted(blocks, lvl))
        if len(todo) == 0:
            return
        for idx in todo:
            if not forest.block(int(idx)).children:
                forest.divide(int(idx))


def solid_angles(points, corners):
    """Winding numbers of the oriented triangles around each point, as sums of
    their solid angles over 4 pi (double precision)."""
    total = np.zeros(len(points))
    for i in range(0, len(points), 64):
        r = corners[None] - points[i:i + 64, None, None]  # (P, M, 3, 3)
        a, b, c = r[..., 0, :], r[..., 1, :], r[..., 2, :]
        la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
        det = np.einsum("pmk,pmk->pm", a, np.cross(b, c))
        dots = (la * lb * lc + np.einsum("pmk,pmk->pm", a, b) * lc + np.einsum("pmk,pmk->pm", a, c) * lb
                + np.einsum("pmk,pmk->pm", b, c) * la)
        total[i:i + 64] = (2 * np.arctan2(det, dots)).sum(axis=1) / (4 * np.pi)
    return total


def brute_force_side(forest, corners, outside=False):
    """Per block: a leaf whose box touches no triangle and whose centre has an
    odd (outside: even) winding number, or a divided block all of whose leaves are."""
    blocks = Blocks(forest)
    free = blocks.leaf & ~blocks.touching_surface(forest, corners, 0.0)
    centres = (blocks.lo + 0.5 * (0.5**blocks.lvl)[:, None]) * float(forest.block_size)
    marked = np.zeros(len(blocks.lvl), bool)
    winding = np.rint(solid_angles(centres[free], corners)).astype(np.int64)
    marked[free] = (winding % 2 == 1) != outside
    first_child = forest.block_arrays()["first_child"]
    for i in range(len(marked) - 1, -1, -1):
        if first_child[i] >= 0:
            marked[i] = marked[first_child[i]:first_child[i] + 8].all()
    return marked


def leaf_set(forest):
    blocks = Blocks(forest)
    return {(int(lvl), tuple(lo)) for lvl, lo in zip(blocks.lvl[blocks.leaf], blocks.lo[blocks.leaf])}


def mesh(corners):
    vertices, index = np.unique(corners.reshape(-1, 3), axis=0, return_inverse=True)
    return vertices.astype(np.float32), index.reshape(-1, 3).astype(np.uint32)


def square(axis, at, lo, hi):
    """Two triangles covering [lo, hi]^2 in the plane coordinate[axis] == at."""
    quad = np.array([[lo, lo], [hi, lo], [hi, hi], [lo, hi]], np.float64)
    points = np.insert(quad, axis, at, axis=1)
    return points[[[0, 1, 2], [0, 2, 3]]]


def torus_in(roots, size, around=24, tube=12):
    centre = np.array(roots, np.float64) * size / 2
    return torus(centre, 0.3 * size * min(roots), 0.12 * size * min(roots), around, tube).astype(np.float64)


