"""Random command lines for krinconv, in a folder of valid, broken and
missing inputs: every run ends with one of the statuses the program gives
(0 done, 2 refused by the parser, 101 fatal), never by a signal."""
import struct
import sys
import tempfile
from pathlib import Path

from hypothesis import given, settings
from hypothesis import strategies as st

sys.path.insert(0, str(Path(__file__).parents[1] / "converter"))
from krinconv_support import UNIT, UP, run, shifted, write_stl  # noqa: E402

WORDS = ["-d", "--dir", "-f", "--file", "-o", "--output", "--overwrite", "--copy-stl", "-h", "-V",
         "--overwrite=true", "-x", "--", "-", "", "parts", "parts/", "empty", "missing", "good.stl",
         "short.stl", "flat.stl", "bad_normal.stl", "notes.txt", "out.krin", "parts/out.krin",
         "nested/new/out.krin", "good.stl.stls", "\u00e9.stl", "\udcff.stl", "."]


def make_inputs(folder):
    write_stl(folder / "good.stl", [shifted(0), shifted(2)])
    write_stl(folder / "parts" / "a.stl", [(UP, *UNIT)])
    write_stl(folder / "parts" / "b.stl", [shifted(5)])
    (folder / "empty").mkdir()
    (folder / "short.stl").write_bytes(b"\0" * 80 + struct.pack("<I", 3) + b"\0" * 20)
    write_stl(folder / "flat.stl", [((0.0, 0.0, 1.0), (0, 0, 0), (1, 0, 0), (2, 0, 0))])
    write_stl(folder / "bad_normal.stl", [((0.0, 0.0, 2.0), *UNIT)])
    (folder / "notes.txt").write_text("not an STL")


@settings(max_examples=60, deadline=None, database=None)
@given(words=st.lists(st.sampled_from(WORDS), max_size=8))
def test_every_command_line_ends_with_a_status_of_the_program(words):
    with tempfile.TemporaryDirectory() as tmp:
        make_inputs(Path(tmp))
        result = run(*words, cwd=tmp)
    assert result.returncode in (0, 2, 101), (result.returncode, result.stderr)
    assert "Sanitizer" not in result.stderr
