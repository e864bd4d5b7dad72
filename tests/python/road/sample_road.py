"""The sample body on a forest refined around it, for the road tests and for the
script that the partitioned test runs on every MPI rank."""
import sys
from pathlib import Path

import numpy as np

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
