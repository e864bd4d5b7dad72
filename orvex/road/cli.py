"""orvex-nodes: the road of one body, from STL files or a .krin file to
immersed-boundary nodes on a block forest refined around it."""

from __future__ import annotations

import argparse
import dataclasses
import math
import re
import resource
import signal
import sys
import tempfile
import textwrap
import traceback
from pathlib import Path

import numpy as np

from orvex import __version__
from orvex.forest_geometry import ForestBlocks
from orvex.road.body import NORMALS, body_file, geometry_text
from orvex.road.case_file import CaseError, read_case
from orvex.road.errors import OptionError, RoadError
from orvex.road.frame import MAX_DEPTH, frame_notes, size_forest
from orvex.road.memory import Budget, budget, count_text, nodes_need, parse_size, refuse_forest, size_text
from orvex.road.outputs import OUTPUTS, Made, first_rank_files, rank_files, write_outputs
from orvex.road.partitioned import (
    agreed,
    mpi_world,
    on_first_rank,
    ranks_on_host,
    read_share,
    run_ranks,
    shared_body_file,
    shared_forest,
)
from orvex.road.progress import Progress
from orvex.road.record import run_record
from orvex.road.refinement import Box, Refinement, exclusion, refine_regions
from orvex.road.result import RoadResult
from orvex.road.run_folder import RUN_FILE, Staging
from orvex.road.run_warnings import Warnings
from orvex.road.stages import (
    Kernel,
    NodeSizes,
    build_nodes,
    nodes_with_surfaces,
    relate,
    set_running,
    triangle_surfaces,
)
from orvex.road.stretches import build_in_stretches, stretch_cut
from orvex.road.summary import areas_and_centroids, level_figures, level_totals, levels_text, summary_text
from orvex.road.surfaces import check_surfaces, default_area_limit
from orvex.road.threads import use_threads

PROG = "orvex-nodes"
# size_forest's parameters by the options that give them.
OPTION_OF = {"spacing": "--spacing", "roots_along_longest": "--roots", "block_size": "--block-size",
             "depth": "--depth", "room": "--room", "domain": "--domain"}
# Sizes reach the forest and the node builder as float32.
F32_MAX = float(np.finfo(np.float32).max)
F32_TINY = float(np.finfo(np.float32).tiny)
# Far beyond what keeps the body's shape in the forest's float32 coordinates.
MAX_ROOM = 1e6


def _outputs_paragraph() -> str:
    """The help's word on the outputs, from OUTPUTS."""
    every = ", ".join(f"{o.label} ({o.content})" for o in OUTPUTS)
    alone = " and ".join(o.label for o in OUTPUTS if not o.partitioned)
    return textwrap.fill(f"outputs in DIR: body.krin (from STL files), {every}, {RUN_FILE} (what made them: "
                         "version, options, frame, figures, warnings, files). Outputs replace the previous run's "
                         "as a whole, once all are written. Over MPI ranks every rank "
                         f"writes {' and '.join(rank_files('{rank}'))} for its own blocks; rank 0 writes "
                         f"{' and '.join(first_rank_files())}, the blocks with the rank that owns each; "
                         f"no {alone}.", 84, break_on_hyphens=False)


EXAMPLES = f"""\
examples:
  {PROG} parts/ --out run1
      every .stl file of parts/ (binary or text, .STL too) is one surface; 4 root
      blocks along the body's longest side, refined to level 3 near the surface
  {PROG} wing.stl flap.stl --out run0 --normals winding --outward
      two files, two surfaces; each triangle's normal from its corner order, and
      every closed surface turned to face the fluid
  {PROG} car.krin --out run2 --spacing 2.5 --depth 5
      lattice cells of 2.5 body units (mm for a body in mm) at level 5, the
      finest, near the wall; the root blocks follow from the block size
  {PROG} car.krin --out run3 --roots 8 --block-size 16 --no-pictures
  {PROG} car.krin --out run5 --depth 6 --margin 2 --surface-level body=5 --bands 4:6,3:12 \\
      --refine-box 2100 -900 0 6000 900 1600 3 --exclude-interior
      mirrors and wheels at level 6 within 2 cells, the body at level 5 within 2
      cells of level 5; bands of level 4 within 6 cells and level 3 within 12
      around the whole surface; a wake box at level 3; the blocks inside the
      closed body marked not running
  {PROG} car.krin --out tunnel --spacing 2.5 --domain -500 -300 0 2500 300 400
      a wind tunnel from (-500, -300, 0) to (2500, 300, 400) in the body's
      coordinates, the body near the floor with a long wake
  {PROG} car.krin --out run6 --depth 7 --memory 8G
      at most 8 GB (10^9 bytes): nodes that would not fit are built, related and
      written in stretches of the forest along the Morton curve, one at a time
  {PROG} --config case.toml --depth 4
      the options of case.toml (TOML, `block-size = 16`), --depth overriding it
  mpirun -n 4 {PROG} car.krin --out run4 --depth 5
      the road over 4 MPI ranks (needs mpi4py: pip install 'orvex[mpi]'): every
      rank builds the nodes of its own blocks; rank 0 prints the summary with
      every rank's figures

{_outputs_paragraph()}

exit status: 0 done, 1 the input cannot be used (the message says why), 2 bad options.
"""


def _number(kind, low: float, *, above: bool = False, high: float = math.inf, tiny: float = 0.0):
    """argparse type: a finite number of `kind`, at least `low` (or above it),
    at most `high`, and not closer to 0 than `tiny` unless 0."""
    def parse(text: str):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {'an integer' if kind is int else 'a number'}") from None
        if not math.isfinite(value) or value < low or (above and value == low):
            raise argparse.ArgumentTypeError(f"{text!r} must be {'above' if above else 'at least'} {low:g}")
        if value > high:
            raise argparse.ArgumentTypeError(f"{text!r} must be at most {high:g}")
        if 0 < abs(value) < tiny:
            raise argparse.ArgumentTypeError(f"{text!r} is below single precision's smallest normal number {tiny:g}")
        return value
    parse.kind = kind  # type: ignore[attr-defined]  # for the case file's type check
    return parse


class _Parser(argparse.ArgumentParser):
    """Reads `-1e3` as a number, not as an option (argparse knows only -1 and -1.5).
    With `raising`, a bad option raises OptionError instead of ending the process."""

    def __init__(self, *args, raising: bool = False, **kwargs):
        super().__init__(*args, **kwargs)
        self.raising = raising
        self._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")

    def error(self, message: str):
        if not self.raising:
            super().error(message)
        # "argument --spacing: ...": the parameter is the option's keyword, spacing.
        option, _, reason = message.removeprefix("argument ").partition(": ")
        action = self._option_string_actions.get(option.split("/")[0])
        raise OptionError(action.dest if action is not None else option, reason, message)


def _memory(text: str) -> int:
    """argparse type: a size of memory in bytes."""
    try:
        return parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _surface_level(text: str) -> tuple[str, int]:
    """argparse type: NAME=L, L a level of at least 0."""
    name, equals, level = text.rpartition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=L")
    return name, _number(int, 0)(level)


def _bands(text: str) -> tuple[tuple[int, float], ...]:
    """argparse type: L1:M1,L2:M2,... with levels of at least 0 and margins of at least 0."""
    bands = []
    for band in text.split(","):
        level, colon, margin = band.partition(":")
        if not colon:
            raise argparse.ArgumentTypeError(f"{band!r} is not L:M")
        bands.append((_number(int, 0)(level), _number(float, 0.0)(margin)))
    return tuple(bands)


def _box(values: list[str]) -> Box:
    """A --refine-box's seven values; raises ArgumentTypeError."""
    corners = [_number(float, -math.inf)(v) for v in values[:6]]
    if any(lo > hi for lo, hi in zip(corners[:3], corners[3:])):
        raise argparse.ArgumentTypeError(f"the box {' '.join(values[:6])} has a minimum above its maximum")
    x0, y0, z0, x1, y1, z1 = corners
    return Box((x0, y0, z0), (x1, y1, z1), _number(int, 0)(values[6]))


def parser(raising: bool = False) -> argparse.ArgumentParser:
    p = _Parser(prog=PROG, description=__doc__, epilog=EXAMPLES,
                formatter_class=argparse.RawDescriptionHelpFormatter, raising=raising)
    # Required, but possibly from the case file: parse_args checks them.
    p.add_argument("input", type=Path, nargs="*", default=[], metavar="INPUT",
                   help="a folder of STL files, one or more STL files (binary or text STL; .stl in any "
                        "letter case; converted with krinconv, one surface per file), or a .krin file")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    p.add_argument("--out", type=Path, metavar="DIR", help="output folder (created when missing)")
    p.add_argument("--config", type=Path, metavar="FILE",
                   help="a case file (TOML) holding options by their long name with dashes, "
                        "`depth = 5`; options given here override it")
    size = p.add_argument_group("forest (give --spacing or --roots)")
    exclusive = size.add_mutually_exclusive_group()
    exclusive.add_argument("--spacing", type=_number(float, 0.0, above=True, high=F32_MAX, tiny=F32_TINY),
                           metavar="H",
                           help="lattice spacing at the finest level, near the wall, in the body's length unit")
    exclusive.add_argument("--roots", type=_number(int, 1), metavar="N",
                           help="root blocks along the body's longest side (default: 4)")
    size.add_argument("--block-size", type=_number(int, 1), default=8, metavar="N",
                      help="lattice cells along a root block's edge (default: 8)")
    size.add_argument("--depth", type=_number(int, 0), default=3, metavar="D",
                      help=f"refinement level near the surface, 0 to {MAX_DEPTH} (default: 3)")
    where = size.add_mutually_exclusive_group()
    where.add_argument("--room", type=_number(float, 1.0, high=MAX_ROOM), default=1.5, metavar="F",
                       help="domain edge over the body's bounding box edge, centred on the body and "
                            "rounded up to whole root blocks (default: 1.5)")
    where.add_argument("--domain", type=_number(float, -F32_MAX, high=F32_MAX), nargs=6,
                       metavar=("XMIN", "YMIN", "ZMIN", "XMAX", "YMAX", "ZMAX"),
                       help="the flow domain in the body's coordinates: the forest starts at its lower "
                            "corner and covers it with whole root blocks; --roots then counts root "
                            "blocks along the domain's longest side")
    size.add_argument("--margin", type=_number(float, 0.0), default=Kernel().half_width, metavar="M",
                      help="refine where the surface comes within M lattice cells of the finest level "
                           f"(default: {Kernel().half_width:g}, the kernel's half-width)")
    regions = p.add_argument_group("refinement regions (levels at most --depth)")
    regions.add_argument("--surface-level", type=_surface_level, action="append", default=[], metavar="NAME=L",
                         help="the triangles of surface NAME refined to level L in place of --depth "
                              "(repeatable)")
    regions.add_argument("--refine-box", nargs=7, action="append", default=[],
                         metavar=("XMIN", "YMIN", "ZMIN", "XMAX", "YMAX", "ZMAX", "LEVEL"),
                         help="every block meeting the box (body units) refined to LEVEL (repeatable)")
    regions.add_argument("--bands", type=_bands, default=(), metavar="L1:M1,L2:M2,...",
                         help="after the surface refinement, level Li within Mi cells of level Li of "
                              "the surface, for each band (for example 6:2,5:6,4:12)")
    side = regions.add_mutually_exclusive_group()
    side.add_argument("--exclude-interior", action="store_true",
                      help="mark the blocks wholly inside the closed body not running")
    side.add_argument("--exclude-exterior", action="store_true",
                      help="mark the blocks wholly outside the closed body not running (a flow inside a "
                           "duct or a vessel)")
    body = p.add_argument_group("body")
    body.add_argument("--normals", choices=sorted(NORMALS), default="stored",
                      help="each triangle's normal from the STL file (stored, the default) or from "
                           "its corner order (winding), for files whose stored normals are zero or wrong")
    body.add_argument("--outward", action="store_true",
                      help="reverse every closed surface whose normals point into the body")
    body.add_argument("--min-area", type=_number(float, 0.0, high=F32_MAX), metavar="A",
                      help="drop triangles of a smaller area, in the body's units squared (default: "
                           "1e-6 of the face of a lattice cell of the finest level); zero-area ones always")
    nodes = p.add_argument_group("nodes")
    nodes.add_argument("--node-area", type=_number(float, 0.0, above=True, high=F32_MAX, tiny=F32_TINY),
                       default=NodeSizes().max_area,
                       metavar="A", help="largest node area at level 0, in level-0 lattice cells; "
                                         f"a quarter of that per further level (default: {NodeSizes().max_area:g})")
    nodes.add_argument("--min-node-area", type=_number(float, 0.0, high=F32_MAX), default=NodeSizes().min_area,
                       metavar="A",
                       help="smallest triangle piece kept at level 0, same units "
                            f"(default: {NodeSizes().min_area:g})")
    nodes.add_argument("--kernel-half-width", type=_number(float, 0.0, above=True, high=F32_MAX),
                       default=Kernel().half_width, metavar="W",
                       help="half-width of the nodes' delta kernel in lattice cells of their level "
                            f"(default: {Kernel().half_width:g})")
    nodes.add_argument("--normal-factor", type=_number(float, -F32_MAX, high=F32_MAX),
                       default=Kernel().normal_factor, metavar="F",
                       help="kernel centre shift along the normal, in the same cells "
                            f"(default: {Kernel().normal_factor:g})")
    p.add_argument("--memory", type=_memory, metavar="SIZE",
                   help="memory the run may take, such as 8G, 512M or plain bytes (K, M, G, T: 10^3 to 10^12 "
                        "bytes; default: three quarters of what is available now); when the nodes would not "
                        "fit, they are built, related and written in stretches of the forest along the "
                        "Morton curve, one at a time. Over MPI ranks: each rank's, which builds no stretches")
    p.add_argument("--threads", type=_number(int, 1, high=1024), metavar="N",
                   help="threads of the run, from 1 to 1024 (default: ORVEX_THREADS, else every core); "
                        "any count writes the same files. Over MPI ranks: each rank's")
    shown = p.add_argument_group("output")
    shown.add_argument("--no-pictures", action="store_true", help="leave out the PNG pictures")
    shown.add_argument("--no-progress", action="store_true", help="no progress bars on standard error")
    shown.add_argument("-q", "--quiet", action="store_true",
                       help="no stage lines, bars or summary: warnings and errors only")
    return p


# Destinations of which one alone may be given; one given here sets aside the case file's other.
EXCLUSIVE = [("spacing", "roots"), ("room", "domain"), ("exclude_interior", "exclude_exterior")]


class _Given(argparse.Namespace):
    """The case file's values, over which the parser sets what the command line
    gives; a repeatable option given here replaces the file's list."""

    def __init__(self, defaults: dict, case: dict):
        lists = {k: v for k, v in case.items() if isinstance(defaults.get(k), list)}
        self.__dict__.update(_defaults=defaults, _given=set(), _lists=lists)
        self.__dict__.update(defaults | {k: v for k, v in case.items() if k not in lists})

    def __setattr__(self, name, value):
        # An optional INPUT left out comes as its default object: the case file's stays.
        if value is not self._defaults.get(name):
            self._given.add(name)
            super().__setattr__(name, value)

    def resolved(self) -> argparse.Namespace:
        values = {k: v for k, v in vars(self).items() if k not in ("_defaults", "_given", "_lists")}
        values |= {k: v for k, v in self._lists.items() if k not in self._given}
        for group in EXCLUSIVE:
            for dest in set(group) & self._given:
                values |= {other: self._defaults[other] for other in group if other != dest}
        return argparse.Namespace(**values)


def parse_args(argv: list[str] | None, raising: bool = False) -> argparse.Namespace:
    """The options of `argv`, checked; a bad one ends the process with status 2,
    or raises OptionError with `raising`."""
    p = parser(raising)
    args = p.parse_args(argv)
    if args.config is not None:
        try:
            case = read_case(args.config, p._actions, EXCLUSIVE)
        except CaseError as e:
            p.error(str(e))
        given = _Given({a.dest: a.default for a in p._actions if a.default is not argparse.SUPPRESS}, case)
        args = p.parse_args(argv, given).resolved()
    for dest, what in (("input", "INPUT"), ("out", "--out")):
        if not getattr(args, dest):
            p.error(f"the following arguments are required: {what}")
    if args.depth > MAX_DEPTH:
        p.error(f"argument --depth: must be at most {MAX_DEPTH}, got {args.depth}")
    # Node areas in the body's units are float32 multiples of a level-0 cell's area.
    if args.spacing is not None and (args.spacing * 2.0**args.depth) ** 2 > F32_MAX:
        p.error(f"argument --spacing: {args.spacing:g} at depth {args.depth} makes level-0 cells "
                f"{args.spacing * 2.0**args.depth:g} long, whose area is beyond single precision")
    if args.min_node_area > args.node_area:
        p.error("argument --min-node-area: must not exceed --node-area")
    names = [name for name, _ in args.surface_level]
    for name, level in args.surface_level:
        if names.count(name) > 1:
            p.error(f"argument --surface-level: {name} given more than once")
        if level > args.depth:
            p.error(f"argument --surface-level: {name}={level} is deeper than --depth {args.depth}")
    for level, _ in args.bands:
        if level > args.depth:
            p.error(f"argument --bands: level {level} is deeper than --depth {args.depth}")
    try:
        args.refine_box = [_box(values) for values in args.refine_box]
    except argparse.ArgumentTypeError as e:
        p.error(f"argument --refine-box: {e}")
    for box in args.refine_box:
        if box.level > args.depth:
            p.error(f"argument --refine-box: level {box.level} is deeper than --depth {args.depth}")
    return args


def refinement(args: argparse.Namespace) -> Refinement:
    """What the options ask of the forest."""
    exclude = "interior" if args.exclude_interior else "exterior" if args.exclude_exterior else None
    return Refinement(args.depth, args.margin, dict(args.surface_level), tuple(args.bands),
                      tuple(args.refine_box), exclude)


def run(args: argparse.Namespace, world=None, command: list[str] | None = None) -> RoadResult | None:
    """The road; with `world`, an MPI communicator of several ranks, each rank's
    share of it (orvex.road.partitioned), and None returned. `command` is the
    command line for run.json (this process's by default). Without `args.out`
    nothing is written (STL files are converted in a temporary folder)."""
    first = world is None or world.rank == 0
    progress = Progress(stages=(6 if world is None else 7) - (args.out is None),
                        bars=False if args.no_progress or args.quiet or not first else None,
                        lines=first and not args.quiet)
    warnings = Warnings(show=first)
    use_threads(args.threads, warnings.warn)
    staging = scratch = None
    try:
        out = args.out
        if out is None:
            scratch = tempfile.TemporaryDirectory(prefix="orvex-road-")
            folder = Path(scratch.name)
        else:
            agreed(world, lambda: _make_folder(out))
            staging = Staging.make(out) if world is None else on_first_rank(world, lambda: Staging.make(out))
            folder = staging.path
        sharing = 1 if world is None else ranks_on_host(world)

        # Under MPI each stage's errors are agreed by every rank (a path missing on
        # one host fails that rank alone).
        with progress.stage("body") as s:
            body = (body_file(args.input, folder, args.normals) if world is None
                    else shared_body_file(world, args.input, folder, args.normals))
            for text in body.warnings:
                warnings.warn(f"krinconv: {text}")
            if not body.read and args.normals != "stored":
                warnings.warn(f"--normals {args.normals} applies to STL files only: the corner order of "
                              f"{body.krin_path} gives its normals already")
            shown = out / body.krin_path.name if out and body.krin_path.parent == folder else body.krin_path
            s["what"] = f"{shown} ({agreed(world, lambda: _size(body.krin_path))} bytes)"

        def read():
            with progress.stage("read geometry") as s:
                geometry, ranges = read_share(body, 0 if world is None else world.rank)
                s["what"] = geometry_text(geometry) if geometry is not None else ""
            return geometry, ranges

        # Under MPI rank 0 alone holds the whole geometry; the others hold the
        # vertices and read the triangles a range at a time.
        geometry, ranges = agreed(world, read)
        domain = (args.domain[:3], args.domain[3:]) if args.domain else None

        def make_forest():
            with progress.stage("forest") as s:
                try:
                    frame = size_forest(ranges.vertices, spacing=args.spacing, roots_along_longest=args.roots,
                                        block_size=args.block_size, depth=args.depth, room=args.room,
                                        domain=domain)
                except OptionError as e:
                    raise RoadError(f"argument {OPTION_OF[e.parameter]}: {e.reason}") from None
                vertices = frame.to_forest_units(ranges.vertices)
                if geometry is None:
                    return None, None, None, frame, None, vertices, None, None, None, None  # rank 0 sends them
                area_limit = (args.min_area if args.min_area is not None
                              else default_area_limit(frame.scale * 0.5**args.depth))
                kept, surfaces, edits = check_surfaces(geometry, body, area_limit, args.outward, warnings,
                                                       progress.note)
                # Once for the memory estimates and the summary.
                mesh_figures = areas_and_centroids(vertices, kept.triangles)
                refuse_forest(vertices, kept.triangles, frame.root_counts, frame.block_size, args.depth,
                              args.margin, args.min_node_area, args.node_area,
                              _room(args, None if world is None else sharing),
                              in_stretches=world is None, areas=mesh_figures[0])
                forest = frame.make_forest()
                setup = refinement(args)
                refine_regions(forest, frame, kept, vertices, setup)
                notes, frame_warnings = frame_notes(frame, kept.vertices, forest.max_lvl, args.room, domain)
                s["what"] = (f"{'x'.join(map(str, frame.root_counts))} roots of {frame.block_size} cells, "
                             f"cell {frame.scale:.6g} at level 0, {forest.n_blocks} blocks, "
                             f"max level {forest.max_lvl}; {notes}")
                excluded = None
                if setup.exclude is not None:
                    excluded = exclusion(forest, vertices, kept.triangles, setup.exclude)
                    s["what"] += f", {int(excluded.blocks.sum())} {setup.exclude} blocks not running"
            for text in frame_warnings:
                warnings.warn(text)
            # The ranks reading the file know no surface: rank 0 sends each triangle's.
            surface_of = triangle_surfaces(kept) if world is not None else None
            return kept, surfaces, area_limit, frame, forest, vertices, excluded, edits, surface_of, mesh_figures

        (geometry, surfaces, area_limit, frame, forest, vertices, excluded, edits,
         surface_of, mesh_figures) = agreed(world, make_forest)
        if world is not None:
            # The other ranks edit the triangles they read as rank 0's checks did.
            forest, excluded, edits, surface_of = shared_forest(world, forest, excluded, edits, surface_of)

        if world is None:
            *report, nodes, affected, surface = _one_process(args, progress, geometry, forest, vertices, excluded,
                                                             folder, mesh_figures)
        else:
            report = run_ranks(args, world, progress, geometry, ranges, edits, surface_of, forest, vertices,
                               folder, sharing, excluded)
        if report is not None and staging is not None:
            figures, levels = report
            names = list(geometry.surfaces)
            figures["surfaces"] = [{"index": names.index(c.name) if c.name in names else None,
                                    **dataclasses.asdict(c), "normals": c.normals} for c in surfaces]
            figures["area_limit"] = area_limit
            files = sorted(staging.names() + [RUN_FILE])
            staging.write_record(run_record(command or [PROG, *sys.argv[1:]], args, frame, forest.max_lvl,
                                            figures, dict(progress.seconds), warnings.texts, files,
                                            1 if world is None else world.size))
            staging.commit(keep=args.input)
    finally:
        progress.close()
        if first and staging is not None:
            staging.discard()
        if scratch is not None:
            scratch.cleanup()
    if report is None:  # a rank after the first
        return None
    text = summary_text(report[1], surfaces, area_limit, warnings, list(geometry.surfaces))
    if not args.quiet:
        print()
        print(text)
    if world is not None:
        return None
    return RoadResult(frame, forest, nodes, affected, geometry, vertices, surface, text, warnings.texts,
                      report[0]["stretches"], out)


def _make_folder(out: Path) -> None:
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise RoadError(f"cannot make the output folder {out}: {e.strerror or e}") from None


def _size(path: Path) -> int:
    try:
        return path.stat().st_size
    except OSError as e:
        raise RoadError(f"cannot read {path}: {e.strerror or e}") from None


# Of what is available now, the share a run takes without --memory.
DEFAULT_MEMORY_SHARE = 0.75


def _room(args: argparse.Namespace, sharing: int | None = None) -> Budget:
    """What the road may still take: --memory, or without it in one process a
    safe share of what is available; over MPI ranks, `sharing` of them on this
    host (which build no stretches), all of this rank's share."""
    if sharing is None:
        return budget(args.memory, 1, DEFAULT_MEMORY_SHARE)
    return budget(args.memory, sharing)


def _one_process(args, progress, geometry, forest, vertices, excluded, folder: Path, mesh_figures):
    """The stages after the forest in one process, writing into `folder` when
    there is `args.out`; returns the levels' figures and table, the nodes, the
    affected mask and the nodes' surfaces (None for nodes built in stretches,
    never all in memory). `excluded`: the Exclusion of the blocks marked not
    running, or None; `mesh_figures`: the triangles' areas_and_centroids."""
    out = args.out
    sizes = NodeSizes(args.node_area, args.min_node_area)
    need = nodes_need(forest.n_blocks, forest.max_lvl + 1, vertices, geometry.triangles, args.min_node_area,
                      args.node_area, areas=mesh_figures[0])
    room = _room(args)
    if need.bytes > room.room:
        return _in_stretches(args, progress, geometry, forest, vertices, excluded, folder, sizes, need, room,
                             mesh_figures)
    with progress.stage("nodes") as s:
        if excluded is not None:
            set_running(forest, excluded.running)
        # On the same running flags: the same nodes in the same order.
        nodes, surface = nodes_with_surfaces(lambda: build_nodes(forest, vertices, geometry.triangles, sizes),
                                             forest, vertices, geometry.triangles, triangle_surfaces(geometry), sizes)
        s["what"] = f"{len(nodes.nodes)} nodes"

    with progress.stage("relations") as s:
        affected = relate(nodes, forest, Kernel(args.kernel_half_width, args.normal_factor))
        s["what"] = f"{len(nodes.nodes_per_block)} blocks hold nodes, {int(affected.sum())} blocks affected"

    blocks = ForestBlocks.of(forest)
    if out is not None:
        with progress.stage("outputs") as s:
            try:
                written = write_outputs(folder, forest, nodes, affected, surface, vertices, geometry.triangles,
                                        blocks, pictures=not args.no_pictures, progress=progress)
            except OSError as e:
                raise RoadError(f"cannot write into {out}: {e.strerror or e}") from None
            s["what"] = f"{', '.join(p.name for p in written)} in {out}"
    figures = level_figures(forest, vertices, geometry.triangles, level_totals(nodes.nodes_per_lvl), blocks,
                            affected, excluded, triangle_figures=mesh_figures)
    return *_with_memory(figures, 1, room), nodes, affected, surface


def _in_stretches(args, progress, geometry, forest, vertices, excluded, folder: Path, sizes: NodeSizes, need,
                  room: Budget, mesh_figures):
    """As _one_process, the nodes built, related and written in stretches
    along the curve that each fit `room`; no nodes and no surfaces returned."""
    out, kernel = args.out, Kernel(args.kernel_half_width, args.normal_factor)
    blocks = ForestBlocks.of(forest)
    with progress.stage("stretches") as s:
        cut = stretch_cut(forest, blocks, vertices, geometry.triangles, sizes, need, room)
        s["what"] = (f"about {count_text(need.nodes)} nodes do not fit the {size_text(room.room)} that {room.source} "
                     f"leaves: {cut.n_ranks} stretches along the Morton curve, built one at a time")
    progress.add_stages(cut.n_ranks - 1)  # a stage per stretch, for nodes and relations
    running = np.ones(forest.n_blocks, np.uint8) if excluded is None else excluded.running.astype(np.uint8)
    made = Made(forest, blocks, None, None, running, None, vertices, geometry.triangles)
    wanted = [o for o in OUTPUTS if out is not None and not (o.optional and args.no_pictures)]
    try:
        writers = {o: o.stretched([folder / n for n in o.names()], made, cut.n_ranks)
                   for o in wanted if o.stretched is not None}
        built = build_in_stretches(cut, forest, blocks, geometry, vertices, sizes, kernel,
                                   None if excluded is None else excluded.running, list(writers.values()), progress)
        if out is not None:
            with progress.stage("outputs") as s:
                made = dataclasses.replace(made, affected=built.affected)
                for output in wanted:
                    paths = [folder / name for name in output.names()]
                    if output in writers:
                        writers[output].close()
                    else:
                        output.write(paths, made, progress)
                s["what"] = f"{', '.join(n for o in wanted for n in o.names())} in {out}"
    except OSError as e:
        raise RoadError(f"cannot write into {out}: {e.strerror or e}") from None
    figures = level_figures(forest, vertices, geometry.triangles, built.totals, blocks, built.affected, excluded,
                            triangle_figures=mesh_figures)
    return *_with_memory(figures, cut.n_ranks, room), None, built.affected, None


def _with_memory(figures: dict, stretches: int, room: Budget) -> tuple[dict, str]:
    """The figures with the stretches and the peak memory, and their text."""
    figures["stretches"] = stretches
    figures["peak_rss_mb"] = round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
    how = ("in one pass" if stretches == 1 else
           f"in {stretches} stretches along the Morton curve, to fit the {size_text(room.room)} that {room.source} left")
    return figures, (f"{levels_text(figures)}\n\nNodes built {how}; peak RSS {figures['peak_rss_mb']} MB.")


def _terminated(signum, frame):
    raise SystemExit(128 + signum)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    world = None
    # A terminated run unwinds as an interrupted one does: its staging folder is removed.
    signal.signal(signal.SIGTERM, _terminated)
    try:
        world = mpi_world()
        run(args, world, [PROG, *(sys.argv[1:] if argv is None else argv)])
    except RoadError as e:
        # Under MPI every rank meets the same error, which rank 0 prints.
        if world is None or world.rank == 0:
            print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        if world is not None:
            world.Abort(130)
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BaseException as e:
        if world is not None:
            # The other ranks may be waiting for this one: end them all.
            traceback.print_exc()
            world.Abort(1)
        if not isinstance(e, MemoryError):
            raise
        print(f"{PROG}: error: out of memory{': ' + str(e) if str(e) else ''}; "
              "try a smaller --memory (the nodes then go in more stretches), a smaller --depth or a coarser "
              "--spacing", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
