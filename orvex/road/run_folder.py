"""The output folder of one run, replaced as a whole.

Every file of a run is written into a staging folder inside DIR and renamed
into place only once all of them are complete, with SIGINT and SIGTERM held
off for the renames; a run that fails leaves the previous run's files as they
were and removes its staging folder. On success the files of an earlier run
that this one did not write are removed, so that the folder describes one run:
only names the road writes (OUTPUTS, the per-rank files of any rank, body.krin,
run.json, staging folders of runs that were killed), never another file.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import tempfile
from collections.abc import Sequence
from pathlib import Path

from orvex.road.errors import RoadError
from orvex.road.outputs import OUTPUTS

BODY_FILE = "body.krin"
RUN_FILE = "run.json"
STAGING_PREFIX = ".orvex-nodes-"


def _road_file(name: str) -> bool:
    """Whether the road writes files of this name, for some run."""
    per_rank = [re.escape(Path(f).stem) + r"\.r\d+" + re.escape(Path(f).suffix)
                for o in OUTPUTS if o.per_rank for f in o.files]
    return (name in {BODY_FILE, RUN_FILE, *(f for o in OUTPUTS for f in o.files)}
            or any(re.fullmatch(pattern, name) for pattern in per_rank) or name.startswith(STAGING_PREFIX))


class Staging:
    """A staging folder in `out`, into which a run writes all its files."""

    def __init__(self, out: Path, path: Path):
        self.out, self.path = out, path

    @classmethod
    def make(cls, out: Path) -> Staging:
        try:
            return cls(out, Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=out)))
        except OSError as e:
            raise RoadError(f"cannot write into {out}: {e.strerror or e}") from None

    def names(self) -> list[str]:
        """The files staged so far, sorted."""
        return sorted(p.name for p in self.path.iterdir())

    def write_record(self, record: dict) -> None:
        """run.json: `record` as JSON, into the staging folder."""
        try:
            (self.path / RUN_FILE).write_text(json.dumps(record, indent=2) + "\n")
        except OSError as e:
            raise RoadError(f"cannot write into {self.out}: {e.strerror or e}") from None

    def commit(self, keep: Sequence[Path]) -> None:
        """Every staged file into `out`, then the road's files of earlier runs
        removed, except those of `keep` (the run's inputs, which may lie in `out`)."""
        names = self.names()
        for name in names:
            if (self.out / name).is_dir() and not (self.out / name).is_symlink():
                raise RoadError(f"cannot replace {self.out / name}: it is a folder")
        held = {signal.SIGINT, signal.SIGTERM}
        # Held off, an interruption comes after the last rename: the folder holds this run or the last.
        before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
        try:
            for name in names:
                os.replace(self.path / name, self.out / name)
            self.path.rmdir()
            here = self.out.resolve()
            kept = set(names) | {path.name for path in keep if path.parent.resolve() == here}
            for old in self.out.iterdir():
                if old.name in kept or not _road_file(old.name):
                    continue
                if old.name.startswith(STAGING_PREFIX) and old.is_dir() and not old.is_symlink():
                    shutil.rmtree(old, ignore_errors=True)
                elif not old.is_dir():
                    old.unlink(missing_ok=True)
        except OSError as e:
            raise RoadError(f"cannot write into {self.out}: {e.strerror or e}") from None
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)

    def discard(self) -> None:
        """The staging folder removed with whatever it holds."""
        shutil.rmtree(self.path, ignore_errors=True)
