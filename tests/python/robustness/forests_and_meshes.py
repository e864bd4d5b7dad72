"""Small forests, meshes and point tables shared by the robustness tests."""
import numpy as np
import pandas as pd

from orvex._zorvex.octree import PyForest

COLUMNS = ["x", "y", "z", "area", "nx", "ny", "nz"]
LIMITS = ((0.0, 0.0, 0.0), (2.0, 2.0, 1.0))


def small_forest():
    """2 x 2 x 1 roots of edge 1, the corner at the origin refined to level 2."""
    f = PyForest((2, 2, 1), 1.0)
    f.divide(f.find_block((0.1, 0.1, 0.1), 0).idx)
    f.divide(f.find_block((0.1, 0.1, 0.1), 1).idx)
    return f


def plate():
    """Two triangles across the forest at height 0.3."""
    verts = np.array([[0.05, 0.05, 0.3], [1.95, 0.05, 0.3], [1.95, 1.95, 0.3], [0.05, 1.95, 0.3]],
                     np.float32)
    return verts, np.array([[0, 1, 2], [0, 2, 3]], np.uint32)


def points():
    """Two surface points: one in the refined corner, one in a root."""
    return pd.DataFrame([(0.1, 0.1, 0.3, 0.01, 0.0, 0.0, 1.0), (1.5, 1.5, 0.3, 0.01, 0.0, 0.0, 1.0)],
                        columns=COLUMNS)


class Addressed:
    """A stand-in forest whose address and block count are given; the address
    is never a live pointer (null or not an address at all)."""

    def __init__(self, addr, n_blocks=3):
        self.addr, self.n_blocks = addr, n_blocks

    def forest_addr(self):
        if isinstance(self.addr, Exception):
            raise self.addr
        return self.addr

    def find_block(self, pos, lvl=None):
        return None
