"""Random command lines for krinconv, in a folder of valid, broken and
missing inputs: every run ends with one of the statuses the program gives
(0 done, 2 refused by the parser, 101 fatal), never by a signal or a hang,
changes no input, writes nothing through a link and leaves no temporary."""
import os
import tempfile
from pathlib import Path

from hypothesis import given, settings
from hypothesis import strategies as st

from support import UNIT, UP, run, shifted, write_stl

WORDS = ["-d", "--dir", "-f", "--file", "-o", "--output", "--overwrite", "--copy-stl", "-h", "-V",
         "--overwrite=true", "-x", "--", "-", "", "parts", "parts/", "empty", "missing", "good.stl",
         "short.stl", "flat.stl", "bad_normal.stl", "notes.txt", "out.krin", "parts/out.krin",
         "nested/new/out.krin", "good.stl.stls", "\u00e9.stl", "\udcff.stl", ".", "pipe.stl", "link.krin"]
INPUTS = ["good.stl", "parts/a.stl", "parts/b.stl", "short.stl", "flat.stl", "bad_normal.stl", "notes.txt",
          "outside.txt"]


def make_inputs(folder):
    write_stl(folder / "good.stl", [shifted(0), shifted(2)])
    write_stl(folder / "parts" / "a.stl", [(UP, *UNIT)])
    write_stl(folder / "parts" / "b.stl", [shifted(5)])
    (folder / "empty").mkdir()
    write_stl(folder / "short.stl", [], count=3, extra=bytes(20))
    write_stl(folder / "flat.stl", [((0.0, 0.0, 1.0), (0, 0, 0), (1, 0, 0), (2, 0, 0))])
    write_stl(folder / "bad_normal.stl", [((0.0, 0.0, 2.0), *UNIT)])
    (folder / "notes.txt").write_text("not an STL")
    os.mkfifo(folder / "pipe.stl")
    (folder / "outside.txt").write_text("not ours")
    (folder / "link.krin").symlink_to("good.stl")
    (folder / "out.krin.stls").mkdir()
    (folder / "out.krin.stls" / "a.stl").symlink_to("../outside.txt")


def snapshot(folder):
    return {name: (folder / name).read_bytes() for name in INPUTS}


@settings(max_examples=60, deadline=None, database=None)
@given(words=st.lists(st.sampled_from(WORDS), max_size=8))
def test_every_command_line_ends_with_a_status_of_the_program(words):
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        make_inputs(folder)
        before = snapshot(folder)
        result = run(*words, cwd=tmp)
        assert snapshot(folder) == before
        assert not list(folder.rglob(".*"))  # no temporary left behind
    assert result.returncode in (0, 2, 101), (result.returncode, result.stderr)
    assert "Sanitizer" not in result.stderr
