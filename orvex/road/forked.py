"""Work done in a forked child beside this process, for outputs whose writing
holds the interpreter's lock: the child sees this process's arrays as they were
at the fork, without a copy, and its failure comes back here as the exception
it raised.

The fork is made while this process runs no Python thread and no native loop
(the native worker pool makes a pool of its own in a child), so no lock is held
across it; the child leaves with os._exit, running none of this process's exit
handlers or clean-ups.
"""

from __future__ import annotations

import os
import pickle
import signal
import traceback
import warnings
from collections.abc import Callable, Sequence

from orvex.road.chunks import threads
from orvex.road.errors import RoadError

_PR_SET_PDEATHSIG = 1


def _die_with_parent(parent: int) -> None:
    """This child killed when its parent dies, so that no orphan writes into a
    staging folder its parent's clean-up removes."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # the parent died before the call
        os._exit(1)


_NOTE = "in the child process:\n"


def _failure(error: BaseException) -> bytes:
    """`error` pickled, with the child's traceback as a note (the first child's,
    when it came from a child of its own); an error that does not pickle as a
    RuntimeError of its text."""
    if not any(note.startswith(_NOTE) for note in getattr(error, "__notes__", [])):
        error.add_note(_NOTE + "".join(traceback.format_exception(error)).rstrip())
    try:
        data = pickle.dumps(error)
        pickle.loads(data)
        return data
    except Exception:
        return pickle.dumps(RuntimeError(f"{type(error).__name__}: {error}"))


class Forked:
    """`work()` run in a child process forked now; `what` names it in messages."""

    def __init__(self, work: Callable[[], None], what: str):
        self.what = what
        read, write = os.pipe()
        parent = os.getpid()
        with warnings.catch_warnings():
            # Only the native pool's idle workers run beside this thread, and the child starts its own.
            warnings.filterwarnings("ignore", r"This process .* is multi-threaded", DeprecationWarning)
            self.pid: int | None = os.fork()
        if self.pid == 0:
            code = 1
            try:
                os.close(read)
                _die_with_parent(parent)
                work()
                code = 0
            except BaseException as e:
                try:
                    with os.fdopen(write, "wb") as report:
                        report.write(_failure(e))
                except BaseException:
                    pass
            finally:
                os._exit(code)
        os.close(write)
        self.read: int | None = read

    def result(self) -> None:
        """Waits for the child; raises what its work raised."""
        assert self.pid is not None and self.read is not None, "result() once"
        with os.fdopen(self.read, "rb") as report:
            self.read = None  # closed with `report`, even when the reading is interrupted
            data = report.read()
        _, status = os.waitpid(self.pid, 0)
        self.pid = None
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1 and data:
            raise pickle.loads(data)
        if os.WIFSIGNALED(status):
            raise RoadError(f"the process writing {self.what} was ended by "
                            f"{signal.Signals(os.WTERMSIG(status)).name}")
        if os.WEXITSTATUS(status) != 0:
            raise RoadError(f"the process writing {self.what} ended with status {os.WEXITSTATUS(status)}")

    def cancel(self) -> None:
        """Ends the child unless its result was taken, and reaps it."""
        if self.pid is None:
            return
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        if self.read is not None:
            os.close(self.read)
        self.pid = self.read = None


def all_at_once(works: Sequence[tuple[Callable[[], None], str]]) -> None:
    """Every (work, what) of `works` at the same time, the first in this process
    and each other in a child forked for it; raises the first failure in the
    order of `works`, the other children then ended. A run on one thread
    (chunks.threads) does them one after another in this process."""
    if threads() == 1:
        for work, _ in works:
            work()
        return
    children: list[Forked] = []
    try:
        for work, what in works[1:]:
            children.append(Forked(work, what))
        if works:
            works[0][0]()
        for child in children:
            child.result()
    finally:
        for child in children:
            child.cancel()
