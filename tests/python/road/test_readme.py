"""The README's Python examples run as written, on the files the demo writes."""
import doctest
import re

from orvex.road.outputs import OUTPUTS, first_rank_files, rank_files
from orvex.road.run_folder import RUN_FILE
from support import ROOT


def test_readme_examples_run_as_written(demo_run, monkeypatch):
    monkeypatch.chdir(demo_run.cwd)
    result = doctest.testfile(str(ROOT / "README.md"), module_relative=False,
                              optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0
    assert result.failed == 0


def layout_entries():
    """The folders the README's layout section names, as paths from the root."""
    block = (ROOT / "README.md").read_text().split("## Layout\n", 1)[1].split("```")[1]
    paths, parent = [], None
    for line in block.splitlines():
        indent, word = len(line) - len(line.lstrip()), line.strip().split(" ", 1)[0]
        if indent not in (0, 2) or not word.endswith("/"):
            continue
        if indent == 2:
            paths.append(parent + word)
        else:
            parent = word
            paths.append(word)
    return paths


def folders(path):
    return {p.name + "/" for p in path.iterdir()
            if p.is_dir() and not p.name.startswith(".") and p.name not in {"build", "out", "__pycache__"}}


def test_readme_layout_matches_the_tree():
    listed = layout_entries()
    assert all((ROOT / p).is_dir() for p in listed), [p for p in listed if not (ROOT / p).is_dir()]
    assert folders(ROOT) == {p for p in listed if p.count("/") == 1}
    for parent in ["converter/", "octree/", "orvex/"]:
        assert {parent + f for f in folders(ROOT / parent)} == {p for p in listed if p.startswith(parent)} - {parent}


def table_files(readme, header):
    """The backticked file names in the first column of every table under `header`."""
    tables, rows = [], None
    for line in readme.splitlines():
        if line.startswith(header):
            rows = set()
            tables.append(rows)
        elif rows is not None and line.startswith("|"):
            rows.update(re.findall(r"`([^`]+)`", line.split("|")[1]))
        else:
            rows = None
    return tables


def test_readme_outputs_tables_name_the_files_the_road_writes():
    readme = (ROOT / "README.md").read_text()
    alone = {name for o in OUTPUTS for name in o.names()} | {RUN_FILE}
    over_ranks = set(rank_files("{rank}") + first_rank_files()) | {RUN_FILE}
    assert alone in table_files(readme, "| file | content |")
    assert table_files(readme, "| file | written by |") == [over_ranks]
