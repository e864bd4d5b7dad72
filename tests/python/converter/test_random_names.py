"""Random surface names through krinconv: whatever the characters, every name
reads back unchanged, and as the same string, in each YAML 1.1 and 1.2 reader
the converter tests use and in KrinGeometry (which reads most files without YAML)."""
import tempfile
from pathlib import Path

from hypothesis import given, settings
from hypothesis import strategies as st

from krin import KrinGeometry
from support import load_krin, run, shifted, write_stl

# Pieces that YAML gives a meaning to, to be glued to random text.
PIECES = ["true", "no", "~", "null", "1", "0x1F", "1e3", ".inf", "-", "? ", ": ", " #", "#", "!", "&",
          "*", "|", ">", "'", '"', "%", "@", "`", "<<", "=", "{", "[", ",", "---", "...", " ", "\t",
          "\n", "\r", "\\", "\u0085", "\u2028", "\ufeff", "\x7f", "\x1b", "\u00a0", "\U0001F697"]
# Any character a file name can hold: no "/", no NUL, no lone surrogate.
characters = st.characters(exclude_categories=("Cs",), exclude_characters="/\x00")
names = (st.lists(st.sampled_from(PIECES) | st.text(characters, max_size=4), max_size=4)
         .map("".join).filter(lambda name: len(name.encode()) <= 200))


@settings(max_examples=40, deadline=None, database=None)
@given(chosen=st.lists(names, min_size=1, max_size=12, unique=True))
def test_random_names_read_back_unchanged(chosen):
    with tempfile.TemporaryDirectory() as tmp:
        parts = Path(tmp) / "parts"
        for i, name in enumerate(chosen):
            write_stl(parts / f"{name}.stl", [shifted(3 * i)])
        result = run("-d", "parts", "-o", "car.krin", cwd=tmp)
        assert result.returncode == 0, result.stderr
        surfaces = load_krin(Path(tmp) / "car.krin").surfaces
        geometry = KrinGeometry.from_file(Path(tmp) / "car.krin")
    ordered = sorted(chosen, key=lambda name: name.encode())
    assert {name: a.tolist() for name, a in geometry.surfaces.items()} == surfaces
    assert list(surfaces) == ordered
    assert [surfaces[name] for name in ordered] == [[i] for i in range(len(ordered))]
