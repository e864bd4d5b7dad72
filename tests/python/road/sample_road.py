"""The sample body on a forest refined around it, the nodes of one process as the
reference, and the comparison of node sets, for the partitioned road's tests and
for the script that those run on every MPI rank."""
import sys
from pathlib import Path

import numpy as np
import numpy.lib.recfunctions as rfn

from orvex._zorvex.bodynodes import BodyIBMNodes

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "examples"))
from demo_forest import forest_around, refine_near_surface  # noqa: E402
from sample_body import body_parts  # noqa: E402

MIN_AREA_LVL0, MAX_AREA_LVL0 = 0.0, 1.0
NORMAL_FACTOR, DELTA_DIRAC_SIZE = 0.0, 1.5


def sample_forest(depth):
    """(BodyForest, triangles): the sample body's parts as one unjoined mesh."""
    vertices = np.concatenate(list(body_parts().values())).reshape(-1, 3)
    body = forest_around(vertices)
    triangles = np.arange(len(vertices), dtype=np.uint32).reshape(-1, 3)
    refine_near_surface(body, triangles, depth)
    return body, triangles


def single_process(forest, vertices, triangles, extent):
    """(nodes, affected mask) of the whole body with every block running."""
    nodes = BodyIBMNodes.from_geometry(vertices, triangles, forest, MIN_AREA_LVL0,
                                       MAX_AREA_LVL0, (0.0, 0.0, 0.0), extent)
    return nodes.nodes, nodes.get_affected_blocks_arr(forest, NORMAL_FACTOR, DELTA_DIRAC_SIZE)


def record_bytes(nodes):
    """Every field but the numbering, packed without padding, as sorted byte strings."""
    fields = [name for name in nodes.dtype.names if name != "global_idx"]
    packed = rfn.repack_fields(nodes[fields])
    return np.sort(packed.view(np.dtype((np.void, packed.dtype.itemsize))))
