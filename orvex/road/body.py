"""The body's geometry from STL files (a folder of them, or files given one by
one) or from a `.krin` file."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path

from krin import KrinFormatError, KrinGeometry
from orvex.road.errors import RoadError

# The converter keeps a triangle whose area is not below its --min-area. The
# road sizes its own limit to the body (orvex.road.surfaces), so it asks for
# every triangle with an area: the smallest normal float, as below it the
# converter's own area arithmetic underflows to zero and its orientation
# could not use the triangle.
KEEP_EVERY_AREA = "1.17549435e-38"

# What the converter's --normals-from-winding is called here.
NORMALS = {"stored": [], "winding": ["--normals-from-winding"]}


@dataclass(frozen=True)
class Body:
    """The `.krin` file of INPUT and what its conversion said: the converter's
    warnings, and per surface the triangles it read and left out (they had no
    area). A `.krin` given as INPUT was not converted: both maps are empty."""

    krin_path: Path
    warnings: tuple[str, ...] = ()
    read: dict[str, int] = field(default_factory=dict)
    dropped: dict[str, int] = field(default_factory=dict)


def krinconv_program() -> str:
    """The krinconv installed beside this Python, else the one on PATH."""
    installed = Path(sysconfig.get_path("scripts")) / "krinconv"
    if installed.is_file():
        return str(installed)
    found = shutil.which("krinconv") or shutil.which("krinconv", path=str(Path(sys.executable).parent))
    if found is None:
        raise RoadError("krinconv is not installed: run `pip install .` in the project folder")
    return found


def is_stl(path: Path) -> bool:
    """Whether the name ends in .stl, in any letter case (CAD tools on Windows write .STL)."""
    return path.suffix.lower() == ".stl"


def stl_files_of(folder: str | os.PathLike[str]) -> list[Path]:
    """The STL files of `folder` (not of its subfolders), in byte order of their names."""
    folder = Path(folder)
    try:
        found = [p for p in folder.iterdir() if is_stl(p) and p.is_file()]
    except OSError as e:
        raise RoadError(f"cannot list {folder}: {e.strerror or e}") from None
    if not found:
        raise RoadError(f"{folder} holds no .stl file (in any letter case)")
    return sorted(found, key=lambda p: os.fsencode(p.name))


def _report_rows(stdout: str) -> list[tuple[int, int]]:
    """(read, dropped) of every surface row of the converter's --report table, in its order."""
    rows = re.findall(r"^.*?\s(\d+)\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\S+\s+(?:\(.*\) to \(.*\)|-)$",
                      stdout.split("Generated!\n", 1)[-1], re.M)
    # The last row is the total.
    return [(int(read), int(dropped)) for read, dropped in rows[:-1]]


def convert_stl_files(files: Sequence[str | os.PathLike[str]], krin_path: str | os.PathLike[str], what: str,
                      normals: str = "stored") -> Body:
    """The STL `files` into one `.krin` file, one surface per file named after
    the file's stem; `what` names the input in messages. `normals` is "stored"
    (each triangle ordered by its stored normal) or "winding" (by its corners)."""
    files, krin_path = [Path(f) for f in files], Path(krin_path)
    krin_path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="orvex-stl-") as links:
        # The converter takes only names ending in lower-case .stl: the others
        # go through a link of that name, and its messages name the user's file.
        given: list[str] = []
        shown: dict[str, str] = {}  # link -> the user's file
        for path in files:
            name = path.name if path.name.endswith(".stl") else path.stem + ".stl"
            if name == path.name and not str(path).startswith("-"):
                given.append(str(path))
                continue
            link = Path(links) / name
            if link.exists():
                raise RoadError(f"two STL files give the surface name {path.stem!r}: {shown[str(link)]} and {path}")
            try:
                link.symlink_to(path.absolute())
            except OSError as e:
                raise RoadError(f"cannot link {path} under a .stl name for krinconv: {e.strerror or e}") from None
            given.append(str(link))
            shown[given[-1]] = str(path)
        done = subprocess.run([krinconv_program(), "-f", *given, "-o", _not_an_option(krin_path), "--overwrite",
                               "--min-area", KEEP_EVERY_AREA, "--report", *NORMALS[normals]],
                              capture_output=True, text=True, errors="replace")
    stderr = done.stderr
    for linked, original in shown.items():
        stderr = stderr.replace(linked, original)
    if done.returncode != 0:
        message = "\n".join("  " + line for line in stderr.strip().splitlines() if line.strip())
        if "--normals-from-winding" in stderr:
            message += "\n  orvex-nodes --normals winding takes the normals from the corner order"
        raise RoadError(f"krinconv could not convert {what} (exit status {done.returncode}):\n"
                        f"{message or '  (no message)'}")
    names = sorted((p.stem for p in files), key=os.fsencode)
    rows = _report_rows(done.stdout)
    if len(rows) != len(names):
        raise RoadError(f"krinconv's report lists {len(rows)} surfaces, not the {len(names)} files given")
    return Body(krin_path, tuple(line for line in stderr.splitlines() if line.strip()),
                {name: read for name, (read, _) in zip(names, rows)},
                {name: dropped for name, (_, dropped) in zip(names, rows)})


def _not_an_option(path: Path) -> str:
    """The path as an argument that the converter's parser cannot take for an option."""
    text = str(path)
    return text if not text.startswith("-") else os.path.join(".", text)


def read_body(krin_path: str | os.PathLike[str], body: Body | None = None) -> KrinGeometry:
    """The geometry of a `.krin` file; a body without triangles is refused
    (naming the conversion's warnings, which usually say why)."""
    try:
        geometry = KrinGeometry.from_file(krin_path)
    except KrinFormatError as e:
        # One line: the YAML reader's marks come on lines of their own.
        raise RoadError("cannot read " + "; ".join(filter(None, map(str.strip, str(e).splitlines())))) from None
    except OSError as e:
        raise RoadError(f"cannot read {krin_path}: {e.strerror or e}") from None
    if len(geometry.triangles) == 0:
        why = f" (krinconv warned: {'; '.join(body.warnings)})" if body is not None and body.warnings else ""
        raise RoadError(f"{krin_path} holds no triangle{why}")
    return geometry


def geometry_text(geometry: KrinGeometry) -> str:
    """The geometry's counts, as the reading stage's line gives them."""
    return (f"{len(geometry.vertices)} vertices, {len(geometry.triangles)} triangles, "
            f"{len(geometry.surfaces)} surfaces")


def body_file(sources: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], out: str | os.PathLike[str],
              normals: str = "stored") -> Body:
    """The `.krin` file of INPUT (one path or several): a `.krin` file itself,
    or OUT/body.krin converted from a folder of STL files or from STL files."""
    sources = [Path(sources)] if isinstance(sources, str | os.PathLike) else [Path(s) for s in sources]
    out = Path(out)
    if not sources:
        raise RoadError("no input: give a folder of STL files, STL files or a .krin file")
    for source in sources:
        if not source.exists():
            raise RoadError(f"{source} does not exist")
    first = sources[0]
    if len(sources) == 1 and first.is_dir():
        return convert_stl_files(stl_files_of(first), out / "body.krin", str(first), normals)
    if len(sources) == 1 and first.suffix.lower() == ".krin" and first.is_file():
        return Body(first)
    for source in sources:
        if not (source.is_file() and is_stl(source)):
            if source.is_dir() or source.suffix.lower() == ".krin":
                raise RoadError(f"{source}: a folder or a .krin file comes alone, not beside other inputs")
            raise RoadError(f"{source} is neither an STL file (.stl) nor a .krin file")
    what = str(first) if len(sources) == 1 else f"{len(sources)} STL files"
    return convert_stl_files(sources, out / "body.krin", what, normals)

