"""The run's warnings, in one list for the summary and the run's record."""

from __future__ import annotations

import sys

from tqdm import tqdm


class Warnings:
    """Every warning of a run in the order met, in `texts`; each is also shown
    on standard error as it comes when `show` is true (the first rank only,
    under MPI, where every rank meets the same ones)."""

    PREFIX = "orvex-nodes: warning: "

    def __init__(self, show: bool = True):
        self.texts: list[str] = []
        self.show = show

    def warn(self, text: str) -> None:
        self.texts.append(text)
        if self.show:
            # Through tqdm, so that a progress bar on the terminal is redrawn below it.
            tqdm.write(self.PREFIX + text, file=sys.stderr)
