"""The output folder as a whole: --domain frames, case files, run.json, stale
files of earlier runs, and outputs that a failed run leaves as they were."""
import errno
import importlib.metadata
import json
import re
import signal
import textwrap

import numpy as np
import pytest

from orvex.road import cli, outputs, pictures
from support import orvex_nodes, run_python

FAST = ["--depth", "1", "--no-progress"]


@pytest.fixture
def krin(demo_run):
    """The sample body, a car of 4200 mm along x from x = -2100."""
    return demo_run.out / "body.krin"


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


def test_domain_places_the_forest_and_the_stage_line_says_so(tmp_path, krin):
    done = orvex_nodes(krin, "--out", tmp_path, "--domain", -2500, -1200.5, 0, 9000, 1200, 2000, "--spacing", 100,
                       *FAST)
    assert done.returncode == 0, done.stderr
    forest = json.loads((tmp_path / "run.json").read_text())["forest"]
    # Root blocks of 8 cells of 200: the lower corner exactly at the domain's, the upper one past its own.
    assert forest["offset"] == [-2500, -1200.5, 0] and forest["scale"] == 200
    assert forest["root_counts"] == [8, 2, 2]
    lo, hi = forest["domain"][:3], forest["domain"][3:]
    assert lo == [-2500, -1200.5, 0] and hi == [10300, 1999.5, 3200]
    line = done.stdout.splitlines()[2]
    assert "domain (-2500, -1200.5, 0) to (10300, 1999.5, 3200), spacing 100 at level 1 near the wall" in line
    assert "rounded up" not in line and done.stderr == ""


def test_room_says_it_was_rounded_up(tmp_path, krin):
    done = orvex_nodes(krin, "--out", tmp_path, "--room", 1.2, *FAST)
    assert done.returncode == 0, done.stderr
    assert re.search(r"\(--room 1\.2 rounded up to whole root blocks: 1\.2 x \S+ x \S+ times the body's box\)",
                     done.stdout)


@pytest.mark.parametrize("options, warning", [
    (["--spacing", "1000", "--depth", "0"],
     "the body spans 4.2 lattice cells of level 0 along its longest side (fewer than 8): "
     "give a finer --spacing or a larger --depth"),
    (["--domain", "0", "-2000", "-500", "3000", "2000", "2000", "--depth", "1"],
     "the domain (0, -2000, -500) to (3000, 2000, 2000) does not contain the body's box (-2100, -1050, 0) "
     "to (2100, 1050, 1595.64): no node is made outside the forest"),
])
def test_warnings_on_the_domain_go_to_stderr_and_run_json(tmp_path, krin, options, warning):
    done = orvex_nodes(krin, "--out", tmp_path, "--no-pictures", "--no-progress", *options)
    assert done.returncode == 0, done.stderr
    assert done.stderr == f"orvex-nodes: warning: {warning}\n"
    assert json.loads((tmp_path / "run.json").read_text())["warnings"] == [warning]


def test_domain_and_room_exclude_each_other(tmp_path, krin):
    done = orvex_nodes(krin, "--out", tmp_path, "--room", 2, "--domain", 0, 0, 0, 1, 1, 1)
    assert done.returncode == 2 and "not allowed with argument" in done.stderr


def test_an_empty_domain_is_refused(tmp_path, krin):
    done = orvex_nodes(krin, "--out", tmp_path, "--domain", 0, 0, 0, 10, -1, 10)
    assert done.returncode == 1
    assert "the domain from (0, 0, 0) to (10, -1, 10) is empty" in done.stderr


def test_case_file_with_overrides_and_paths_beside_it(tmp_path, krin):
    case = tmp_path / "case" / "case.toml"
    case.parent.mkdir()
    (case.parent / "body.krin").write_bytes(krin.read_bytes())
    case.write_text(textwrap.dedent("""\
        # a wind-tunnel case
        input = "body.krin"
        out = "run"
        depth = 2
        spacing = 100.0
        block-size = 4
        no-pictures = true
        domain = [-3000, -1500, 0, 6000, 1500, 2000]
        memory = "16G"
        """))
    done = orvex_nodes("--config", case, "--depth", "1", "--roots", "3", "--no-progress", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    record = json.loads((case.parent / "run" / "run.json").read_text())
    options = record["options"]
    assert (options["depth"], options["roots"], options["spacing"], options["block_size"]) == (1, 3, None, 4)
    assert options["domain"] == [-3000, -1500, 0, 6000, 1500, 2000] and options["no_pictures"] is True
    assert options["memory"] == 16 * 10**9
    assert options["input"] == [str(case.parent / "body.krin")]
    assert record["command"] == ["orvex-nodes", "--config", str(case), "--depth", "1", "--roots", "3",
                                 "--no-progress"]
    # Three roots along the domain's longest side (9000 long).
    assert record["forest"]["root_counts"][0] == 3 and record["forest"]["scale"] == 750


def test_case_file_repeatable_options_are_replaced_from_the_command_line(tmp_path, krin):
    (tmp_path / "case.toml").write_text(textwrap.dedent(f"""\
        input = "{krin}"
        depth = 2
        surface-level = ["body=1", "mirror_left=2"]
        refine-box = [[0, 0, 0, 100, 100, 100, 1], [-100, -100, 0, 0, 0, 100, 2]]
        bands = "1:4"
        exclude-interior = true
        no-pictures = true
        """))
    done = orvex_nodes("--config", tmp_path / "case.toml", "--out", tmp_path / "out", "--no-progress",
                       "--refine-box", 0, 0, 0, 1, 1, 1, 2, "--exclude-exterior", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    options = json.loads((tmp_path / "out" / "run.json").read_text())["options"]
    assert options["surface_level"] == [["body", 1], ["mirror_left", 2]] and options["bands"] == [[1, 4.0]]
    assert options["refine_box"] == [{"lower": [0, 0, 0], "upper": [1, 1, 1], "level": 2}]
    assert (options["exclude_interior"], options["exclude_exterior"]) == (False, True)


@pytest.mark.parametrize("text, message", [
    ("surface-level = 'body=2'\n", "case.toml, line 1: surface-level must be a list (the option is repeatable)"),
    ("bands = 3\n", "case.toml, line 1: bands must be a string, as on the command line"),
    ("exclude-interior = true\nexclude-exterior = true\n",
     "case.toml, line 2: give exclude-interior or exclude-exterior, not both"),
    ("depth = 2\nspacng = 1\n", "case.toml, line 2: unknown key 'spacng'"),
    ("depth = 'three'\n", "case.toml, line 1: depth must be an integer"),
    ("depth = 1.5\n", "case.toml, line 1: depth must be an integer"),
    ("depth = true\n", "case.toml, line 1: depth must be an integer"),
    ("\n\ndepth = -1\n", "case.toml, line 3: depth '-1' must be at least 0"),
    ("no-pictures = 1\n", "case.toml, line 1: no-pictures must be true or false"),
    ("spacing = '2'\n", "case.toml, line 1: spacing must be a number"),
    ("memory = 8e9\n", "case.toml, line 1: memory must be a string, as on the command line"),
    ("memory = '8 GiB'\n", "case.toml, line 1: memory '8 GiB' is not a size such as 8G"),
    ("domain = [0, 0, 0]\n", "case.toml, line 1: domain must be a list of 6 numbers"),
    ("out = 3\n", "case.toml, line 1: out must be a string (a path)"),
    ("spacing = 1\nroots = 2\n", "case.toml, line 2: give spacing or roots, not both"),
    ("[forest]\ndepth = 2\n", "case.toml, line 1: unknown key 'forest'"),
    ("depth = \n", "case.toml is not a TOML file: Invalid value (at line 1, column 9)"),
    ("block_size = 4\n", "case.toml, line 1: unknown key 'block_size' (options go by their long name with dashes)"),
])
def test_bad_case_files_exit_2_naming_the_key_and_line(tmp_path, text, message):
    (tmp_path / "case.toml").write_text(text)
    done = orvex_nodes("--config", tmp_path / "case.toml", "x.krin", "--out", tmp_path / "out")
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert not (tmp_path / "out").exists()


def test_missing_case_file(tmp_path):
    done = orvex_nodes("--config", tmp_path / "none.toml", "--out", tmp_path)
    assert done.returncode == 2 and f"cannot read the case file {tmp_path / 'none.toml'}" in done.stderr


def test_run_json_describes_the_run(demo_run):
    record = json.loads((demo_run.out / "run.json").read_text())
    assert record["command"][1:] == ["out/demo/stl", "--out", "out/demo", "--depth", "2"]
    assert record["options"]["depth"] == 2 and record["options"]["room"] == 1.5
    assert record["options"]["input"] == ["out/demo/stl"]
    assert "forest units" in record["units"]
    assert record["forest"]["root_counts"] == [4, 2, 2] and record["forest"]["depth"] == 2
    assert sorted(record["files"]) == sorted(p.name for p in demo_run.out.iterdir() if p.is_file())
    assert list(record["stage_seconds"]) == ["body", "read geometry", "forest", "nodes", "relations", "outputs"]
    levels = record["summary"]["levels"]
    n_nodes = len(np.load(demo_run.out / "nodes.npz")["lvl"])
    assert sum(level["nodes"] for level in levels) == n_nodes and record["warnings"] == []
    assert record["version"] == importlib.metadata.version("orvex")


def test_outputs_of_an_earlier_run_are_removed_and_foreign_files_kept(tmp_path, krin):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine")
    (out / "nodes.r3.vtp").write_text("an earlier 4-rank run's")
    (out / "nodes.r3.vtp.bak").write_text("mine too")
    (out / ".orvex-nodes-killed").mkdir()  # a run killed before it could clean up
    done = orvex_nodes(tmp_path / "stl", "--out", out, *FAST)
    assert done.returncode == 1  # no such folder: nothing changes
    assert sorted(p.name for p in out.iterdir()) == [".orvex-nodes-killed", "nodes.r3.vtp", "nodes.r3.vtp.bak",
                                                     "notes.txt"]
    (tmp_path / "stl").mkdir()
    for f in (krin.parent / "stl").iterdir():
        (tmp_path / "stl" / f.name).write_bytes(f.read_bytes())
    assert orvex_nodes(tmp_path / "stl", "--out", out, *FAST).returncode == 0
    assert {"nodes_top.png", "body.krin"} <= {p.name for p in out.iterdir()}
    # From a .krin elsewhere and without pictures: the pictures and the old body.krin go.
    assert orvex_nodes(krin, "--out", out, *FAST, "--no-pictures").returncode == 0
    assert sorted(p.name for p in out.iterdir()) == ["blocks.obj", "blocks.vtu", "nodes.npz", "nodes.r3.vtp.bak",
                                                     "nodes.vtp", "notes.txt", "run.json"]


def test_the_input_in_the_output_folder_is_kept(tmp_path, krin):
    (tmp_path / "body.krin").write_bytes(krin.read_bytes())
    done = orvex_nodes(tmp_path / "body.krin", "--out", tmp_path, *FAST, "--no-pictures")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "body.krin").read_bytes() == krin.read_bytes()
    assert "body.krin" not in json.loads((tmp_path / "run.json").read_text())["files"]


@pytest.fixture
def earlier(tmp_path, krin):
    """An output folder holding a complete earlier run, and its files."""
    out = tmp_path / "out"
    assert orvex_nodes(krin, "--out", out, *FAST, "--depth", "2").returncode == 0
    return out, snapshot(out)


# Each fault made in the test: a raised error keeps its traceback, and with it the run's forest.
@pytest.mark.parametrize("fault, status, message", [
    (lambda: RuntimeError("a bug"), None, None),
    (lambda: OSError(errno.ENOSPC, "No space left on device"), 1, "cannot write into {out}: No space left on device"),
    (MemoryError, 1, "out of memory"),
])
def test_a_run_failing_midway_leaves_the_earlier_run(monkeypatch, capsys, earlier, krin, fault, status, message):
    out, before = earlier

    def fail(*args, **kwargs):
        raise fault()
    # blocks.vtu comes after nodes.vtp and nodes.npz, which are then complete in the staging folder.
    monkeypatch.setattr(outputs, "write_blocks_vtu", fail)
    argv = [str(krin), "--out", str(out), *FAST]
    if status is None:
        with pytest.raises(RuntimeError):
            cli.main(argv)
    else:
        assert cli.main(argv) == status
        assert message.format(out=out) in capsys.readouterr().err
    assert snapshot(out) == before


# blocks.obj is written in a child of the command, slice_z.png in a child of that child.
@pytest.mark.parametrize("writer", ["write_blocks_obj", "slice_z"])
@pytest.mark.parametrize("fault, message", [
    (lambda: OSError(errno.ENOSPC, "No space left on device"), "cannot write into {out}: No space left on device"),
    (MemoryError, "out of memory"),
])
def test_an_output_failing_in_a_child_process_leaves_the_earlier_run(monkeypatch, capsys, earlier, krin, writer,
                                                                     fault, message):
    out, before = earlier

    def fail(*args, **kwargs):
        raise fault()
    if writer == "slice_z":
        draw = pictures._draw_slice
        monkeypatch.setattr(pictures, "_draw_slice", lambda axis, *args: fail() if axis == 2 else draw(axis, *args))
    else:
        monkeypatch.setattr(outputs, writer, fail)
    assert cli.main([str(krin), "--out", str(out), *FAST]) == 1
    assert message.format(out=out) in capsys.readouterr().err
    assert snapshot(out) == before


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_during_the_outputs_leaves_the_earlier_run(earlier, krin, sig):
    out, before = earlier
    done = run_python(f"""
        import os, signal, sys
        from orvex.road import cli, outputs, pictures
        # As in a terminal's foreground, even when the tests were started with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        write = outputs.write_nodes_npz
        def interrupted(*args):
            write(*args)
            os.kill(os.getpid(), {int(sig)})
        outputs.write_nodes_npz = interrupted
        sys.exit(cli.main([{str(krin)!r}, "--out", {str(out)!r}, "--depth", "1", "--no-progress"]))
    """)
    assert done.returncode == 128 + sig, done.stderr
    assert "Traceback" not in done.stderr
    assert snapshot(out) == before
