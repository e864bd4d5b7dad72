"""Which files are gathered from folders and --file values, and under which surface name."""
import os

import pytest

from support import load_krin, run, shifted, write_stl


def test_folder_keeps_regular_files_ending_in_lower_case_stl(tmp_path):
    parts = tmp_path / "parts"
    for i, name in enumerate(["a.stl", "b.stl", "c.STL", ".stl"]):
        write_stl(parts / name, [shifted(5 * i)])
    (parts / "notes.txt").write_text("not an stl")
    (parts / "d.stl").mkdir()
    write_stl(parts / "d.stl" / "inner.stl", [shifted(30)])  # not recursive
    write_stl(tmp_path / "elsewhere.bin", [shifted(40)])
    (parts / "linked.stl").symlink_to(tmp_path / "elsewhere.bin")
    (parts / "dangling.stl").symlink_to(tmp_path / "nothing")
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    # A file named just ".stl" gives the empty name.
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"a", "b", "", "linked"}


def test_folder_without_stl_files_contributes_nothing(tmp_path):
    (tmp_path / "empty").mkdir()
    result = run("-d", "empty", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "car.krin").read_text().endswith("surfaces: {}\n")
    assert load_krin(tmp_path / "car.krin").surfaces == {}


def test_names_are_case_sensitive(tmp_path):
    write_stl(tmp_path / "one" / "wing.stl", [shifted(0)])
    write_stl(tmp_path / "two" / "Wing.stl", [shifted(5)])
    assert run("-d", "one", "two", "-o", "car.krin", cwd=tmp_path).returncode == 0
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"wing", "Wing"}


@pytest.mark.parametrize("argv, message", [
    (["-d", "parts", "parts"], "Repeated name wing in folder STLs\n"),
    (["-d", "parts", "other"], "Repeated name wing in folder STLs\n"),
    (["-d", "parts", "-f", "parts/wing.stl"], "Repeated name wing in file STLs\n"),
    (["-f", "other/wing.stl", "parts/wing.stl"], "Repeated name wing in file STLs\n"),
])
def test_repeated_names_stop_the_run(tmp_path, argv, message):
    write_stl(tmp_path / "parts" / "wing.stl", [shifted(0)])
    write_stl(tmp_path / "other" / "wing.stl", [shifted(5)])
    result = run(*argv, "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (101, message)
    assert not (tmp_path / "car.krin").exists()


@pytest.mark.parametrize("value, message", [
    ("wing.STL", "STL file 'wing.STL' does not end with \".stl\"\n"),
    ("wing", "STL file 'wing' does not end with \".stl\"\n"),
    ("parts/", "STL file 'parts/' has no file name\n"),
    ("..", "STL file '..' does not end with \".stl\"\n"),
    ("missing.stl", "Unable to read missing.stl: No such file or directory\n"),
    ("parts.stl", "Unable to read parts.stl: Is a directory\n"),
    ("zero.stl", "Unable to read zero.stl: not a regular file\n"),  # would never end
    ("pipe.stl", "Unable to read pipe.stl: not a regular file\n"),  # opening it would wait for a writer
])
def test_bad_file_values_stop_the_run(tmp_path, value, message):
    (tmp_path / "parts").mkdir()
    (tmp_path / "parts.stl").mkdir()
    (tmp_path / "zero.stl").symlink_to("/dev/zero")
    os.mkfifo(tmp_path / "pipe.stl")
    result = run("-f", value, "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (101, "", message)


@pytest.mark.parametrize("folder, reason", [("missing", "No such file or directory"),
                                            ("file.txt", "Not a directory")])
def test_unlistable_folder_stops_the_run(tmp_path, folder, reason):
    (tmp_path / "file.txt").write_text("x")
    result = run("-d", folder, "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (101, f"Unable to list folder {folder}: {reason}\n")


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists unreadable folders")
def test_unreadable_folder_stops_the_run(tmp_path):
    (tmp_path / "locked").mkdir(mode=0o000)
    result = run("-d", "locked", "-o", "car.krin", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (101, "Unable to list folder locked: Permission denied\n")


def test_names_that_are_not_utf8_stop_the_run_only_for_stl_files(tmp_path):
    parts = tmp_path / "parts"
    parts.mkdir()
    bad = os.fsencode(str(parts)) + b"/caf\xe9.stl"
    with open(bad, "wb") as stl:
        stl.write(b"\0" * 84)
    for argv in (["-d", "parts"], ["-f", os.fsdecode(bad)]):
        result = run(*argv, "-o", "car.krin", cwd=tmp_path)
        assert result.returncode == 101
        assert result.stderr.startswith("Path is not valid UTF-8: ") and "caf\\xE9.stl" in result.stderr
        assert not (tmp_path / "car.krin").exists()

    # Other entries are passed over, as any file that is not an STL is.
    os.remove(bad)
    open(os.fsencode(str(parts)) + b"/readme\xe9.txt", "wb").close()
    os.mkdir(os.fsencode(str(parts)) + b"/folder\xe9.stl")
    write_stl(parts / "wing.stl", [shifted(0)])
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"wing"}
