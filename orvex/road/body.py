"""The body's geometry from a folder of STL files or a `.krin` file."""

from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from krin import KrinFormatError, KrinGeometry
from orvex.road.errors import RoadError


def krinconv_program() -> str:
    """The krinconv installed beside this Python, else the one on PATH."""
    installed = Path(sysconfig.get_path("scripts")) / "krinconv"
    if installed.is_file():
        return str(installed)
    found = shutil.which("krinconv") or shutil.which("krinconv", path=str(Path(sys.executable).parent))
    if found is None:
        raise RoadError("krinconv is not installed: run `pip install .` in the project folder")
    return found


def convert_stl_folder(folder: Path, krin_path: Path) -> Path:
    """Every `.stl` file of `folder` into one `.krin` file (one surface per file)."""
    if not any(p.is_file() for p in folder.glob("*.stl")):
        raise RoadError(f"{folder} holds no .stl file")
    krin_path.parent.mkdir(parents=True, exist_ok=True)
    done = subprocess.run([krinconv_program(), "-d", str(folder), "-o", str(krin_path), "--overwrite"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        reason = (done.stderr.strip() or done.stdout.strip()).splitlines()
        raise RoadError(f"krinconv could not convert {folder}: {reason[-1] if reason else done.returncode}")
    return krin_path


def read_body(krin_path: Path) -> KrinGeometry:
    """The geometry of a `.krin` file; a body without triangles is refused."""
    try:
        geometry = KrinGeometry.from_file(krin_path)
    except KrinFormatError as e:
        # One line: the YAML reader's marks come on lines of their own.
        raise RoadError("cannot read " + "; ".join(filter(None, map(str.strip, str(e).splitlines())))) from None
    except OSError as e:
        raise RoadError(f"cannot read {krin_path}: {e.strerror or e}") from None
    if len(geometry.triangles) == 0:
        raise RoadError(f"{krin_path} holds no triangle")
    return geometry


def geometry_text(geometry: KrinGeometry) -> str:
    """The geometry's counts, as the reading stage's line gives them."""
    return (f"{len(geometry.vertices)} vertices, {len(geometry.triangles)} triangles, "
            f"{len(geometry.surfaces)} surfaces")


def body_file(source: Path, out: Path) -> Path:
    """The `.krin` file of INPUT: the file itself, or OUT/body.krin converted from a folder."""
    if source.is_dir():
        return convert_stl_folder(source, out / "body.krin")
    if not source.exists():
        raise RoadError(f"{source} does not exist")
    if not source.is_file():
        raise RoadError(f"{source} is neither a folder of STL files nor a .krin file")
    return source
