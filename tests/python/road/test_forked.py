"""Work in forked children: what a child raises comes back as the same error,
a child that dies is named, and nothing of a cancelled child lives on."""
import errno
import os
import signal
import time

import pytest

from orvex.road import forked
from orvex.road.errors import RoadError
from orvex.road.forked import Forked, all_at_once


class Unpicklable(Exception):
    def __init__(self, a, b):
        super().__init__(f"{a} and {b}")


def raising(error):
    def work():
        raise error
    return work


@pytest.mark.parametrize("error, expected, text", [
    (OSError(errno.ENOSPC, "No space left on device", "nodes.npz"), OSError, "No space left on device"),
    (MemoryError("no room"), MemoryError, "no room"),
    (Unpicklable(1, 2), RuntimeError, "Unpicklable: 1 and 2"),
])
def test_the_childs_error_is_raised_here_with_its_traceback(error, expected, text):
    child = Forked(raising(error), "x.png")
    with pytest.raises(expected, match=text) as raised:
        child.result()
    assert type(raised.value) is expected
    if expected is OSError:
        assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, "nodes.npz")
    if expected is not RuntimeError:
        assert any("in the child process" in note and "raise error" in note for note in raised.value.__notes__)


def test_a_child_that_writes_its_file_and_one_killed_by_a_signal(tmp_path):
    path = tmp_path / "done"
    done = Forked(lambda: path.write_text("written in the child"), "done")
    killed = Forked(lambda: os.kill(os.getpid(), signal.SIGKILL), "slice_x.png")
    done.result()
    assert path.read_text() == "written in the child"
    with pytest.raises(RoadError, match="the process writing slice_x.png was ended by SIGKILL"):
        killed.result()


def test_cancel_ends_a_running_child_and_reaps_it(tmp_path):
    flag = tmp_path / "late"
    child = Forked(lambda: (time.sleep(30), flag.write_text("")), "slow")
    pid = child.pid
    start = time.monotonic()
    child.cancel()
    child.cancel()  # once ended, nothing more to do
    assert time.monotonic() - start < 5 and not flag.exists()
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, 0)


@pytest.mark.parametrize("threads", [1, 4])
def test_all_at_once_runs_every_work_and_raises_the_first_failure_in_order(tmp_path, monkeypatch, threads):
    monkeypatch.setattr(forked, "threads", lambda: threads)
    marks = [tmp_path / f"{k}" for k in range(3)]
    all_at_once([(lambda m=m: m.write_text(str(os.getpid())), m.name) for m in marks])
    pids = [int(m.read_text()) for m in marks]
    # On one thread every work runs in this process, one after another.
    assert pids[0] == os.getpid() and len(set(pids)) == (1 if threads == 1 else 3)

    with pytest.raises(OSError, match="first"):
        all_at_once([(lambda: None, "fine"), (raising(OSError(errno.EIO, "first")), "a"),
                     (raising(OSError(errno.EIO, "second")), "b")])
