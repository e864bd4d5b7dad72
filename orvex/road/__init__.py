"""The road of one body to immersed-boundary nodes, as functions a script can call.

    from orvex.forest_geometry import ForestBlocks
    from orvex.road import (read_body, size_forest, refine, build_nodes, node_surfaces, relate,
                            triangle_surfaces, write_outputs)

    geometry = read_body(Path("car.krin"))
    frame = size_forest(geometry.vertices, spacing=2.5, depth=5)
    forest = frame.make_forest()
    vertices = frame.to_forest_units(geometry.vertices)
    refine(forest, vertices, geometry.triangles, depth=5, margin=1.5)
    nodes = build_nodes(forest, vertices, geometry.triangles)
    surface = node_surfaces(forest, vertices, geometry.triangles, triangle_surfaces(geometry))
    affected = relate(nodes, forest)
    write_outputs(Path("out"), forest, nodes, affected, ForestBlocks.of(forest), surface, vertices,
                  geometry.triangles)

The command `orvex-nodes` (orvex.road.cli) runs exactly these stages.
"""

from orvex.road.body import Body, body_file, convert_stl_files, read_body
from orvex.road.errors import RoadError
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

__all__ = ["Body", "Frame", "Kernel", "NodeSizes", "RoadError", "body_file",
           "build_nodes", "convert_stl_files", "domain", "node_surfaces", "read_body", "refine", "relate",
           "set_running", "size_forest", "summary", "triangle_surfaces", "write_outputs"]
