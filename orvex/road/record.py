"""run.json: what made the files of an output folder, for a reader a year later."""

from __future__ import annotations

import argparse
import dataclasses
import importlib.metadata
from pathlib import Path

from orvex.road.frame import Frame

UNITS = ("Lengths in the body's units (those of the STL files), areas in those squared: nodes.npz x, y, z "
         "and body_area, nodes.vtp, blocks.vtu, blocks.obj and the summary. nodes.npz pos_*, area and the "
         "128-byte records are in forest units (level-0 lattice cells): body = offset + scale * forest.")


def _plain(value):
    """An option's value as JSON holds it: a --refine-box as its fields."""
    if isinstance(value, Path):
        return str(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: _plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def run_record(command: list[str], args: argparse.Namespace, frame: Frame, depth: int, figures: dict,
               seconds: dict[str, float], warnings: list[str], files: list[str], ranks: int) -> dict:
    """The record of a run: `depth` the forest's finest level, `figures` the
    summary's (summary_figures), `files` every file the run wrote into DIR."""
    lo, hi = frame.box()
    return {
        "version": importlib.metadata.version("orvex"),
        "command": command,
        "options": {name: _plain(value) for name, value in sorted(vars(args).items())},
        "units": UNITS,
        "forest": {"root_counts": list(frame.root_counts), "block_size": frame.block_size,
                   "offset": list(frame.offset), "scale": frame.scale, "depth": depth,
                   "domain": [*map(float, lo), *map(float, hi)]},
        "ranks": ranks,
        "summary": figures,
        "stage_seconds": seconds,
        "warnings": warnings,
        "files": files,
    }
