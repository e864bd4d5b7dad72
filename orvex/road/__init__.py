"""The road of one body to immersed-boundary nodes, as functions a script can call.

    from orvex.road import (read_body, size_forest, refine, build_nodes, node_surfaces, relate,
                            triangle_surfaces, write_outputs)

    geometry = read_body("car.krin")                              # vertices in the body's unit (mm)
    frame = size_forest(geometry.vertices, spacing=2.5, depth=5)  # 2.5 mm cells at level 5
    forest = frame.make_forest()
    vertices = frame.to_forest_units(geometry.vertices)           # level-0 cells from here on
    refine(forest, vertices, geometry.triangles, frame=frame)     # to the frame's depth
    nodes = build_nodes(forest, vertices, geometry.triangles, frame=frame)
    surface = node_surfaces(forest, vertices, geometry.triangles, triangle_surfaces(geometry))
    affected = relate(nodes, forest)
    write_outputs("out", forest, nodes, affected, surface, vertices, geometry.triangles)  # files in mm again

The command `orvex-nodes` (orvex.road.cli) runs exactly these stages.
"""

from orvex.road.body import Body, body_file, convert_stl_files, read_body
from orvex.road.errors import OptionError, RoadError
from orvex.road.frame import Frame, size_forest
from orvex.road.outputs import write_outputs
from orvex.road.stages import (
                               Kernel,
                               NodeSizes,
                               build_nodes,
                               domain,
                               node_surfaces,
                               refine,
                               relate,
                               set_running,
                               triangle_surfaces,
)
from orvex.road.summary import summary

__all__ = ["Body", "Frame", "Kernel", "NodeSizes", "OptionError", "RoadError", "body_file",
           "build_nodes", "convert_stl_files", "domain", "node_surfaces", "read_body", "refine", "relate",
           "set_running", "size_forest", "summary", "triangle_surfaces", "write_outputs"]
