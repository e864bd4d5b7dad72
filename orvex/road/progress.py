"""Progress of the road: one line per stage on standard output, bars on standard error."""

from __future__ import annotations

import sys
import time
from contextlib import contextmanager

from tqdm import tqdm

# tqdm's monitor would be a thread of its own; the bars refresh as work is done.
tqdm.monitor_interval = 0


class Progress:
    """Stage lines when `lines` is true; a bar over the stages and byte bars for
    files when `bars` is true (None: when standard error is a terminal). Every
    stage's time stays in `seconds`, by title."""

    def __init__(self, stages: int, bars: bool | None = None, lines: bool = True):
        self.disable = (not sys.stderr.isatty()) if bars is None else not bars
        self.lines = lines
        self.seconds: dict[str, float] = {}
        self.stages = tqdm(total=stages, unit="stage", disable=self.disable, leave=False,
                           bar_format="{desc:<18} {bar} {n_fmt}/{total_fmt} stages [{elapsed}]")
        self.number = 0

    @contextmanager
    def stage(self, title: str):
        """Times a stage; yields a dict whose "what" the stage fills for its line."""
        self.number += 1
        self.stages.set_description_str(title)
        start = time.perf_counter()
        result = {"what": ""}
        yield result
        seconds = self.seconds[title] = time.perf_counter() - start
        if self.lines:
            self.stages.write(f"{self.number} {title:<16} {result['what']} ({seconds:.2f} s)", file=sys.stdout)
            sys.stdout.flush()
        self.stages.update(1)

    def add_stages(self, count: int) -> None:
        """`count` stages more than the road was started with."""
        self.stages.total += count
        self.stages.refresh()

    def note(self, text: str) -> None:
        """A line of its own among the stage lines (none when they are off)."""
        if self.lines:
            self.stages.write(text, file=sys.stdout)
            sys.stdout.flush()

    def bar(self, description: str):
        """A byte bar under the stages, for a writer that sets its total and updates it."""
        return tqdm(desc=description, unit="B", unit_scale=True, leave=False, disable=self.disable)

    def close(self) -> None:
        self.stages.close()
