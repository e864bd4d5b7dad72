"""The command line, the run's messages, exit statuses and side effects on disk."""
import os
import resource
import signal
import stat
import struct
import subprocess
import threading
import time

import numpy as np
import pytest
import yaml

from support import UNIT, UP, krinconv, load_krin, run, shifted, write_stl


@pytest.fixture
def parts(tmp_path):
    write_stl(tmp_path / "parts" / "wing.stl", [shifted(0)])
    write_stl(tmp_path / "parts" / "body.stl", [shifted(5), shifted(10)])
    return tmp_path / "parts"


def test_help_and_version_print_on_stdout_and_exit_0(tmp_path):
    short, long = run("-h"), run("--help")
    assert short.returncode == long.returncode == 0
    assert short.stdout == long.stdout and short.stderr == ""
    assert short.stdout.startswith("Convert STL to KRIN files\n")
    for text in ["-d,--dir DIR", "Directories with STLs to use", "-f,--file FILE", "STL filenames to use",
                 "-o,--output OUTPUT", "Output filename for .krin", "--overwrite", "Overwrite existing files",
                 "--copy-stl", "Copy STLs to output folder", "-V,--version"]:
        assert text in short.stdout
    for flag in ["-V", "--version"]:
        version = run(flag, cwd=tmp_path)
        assert (version.returncode, version.stdout, version.stderr) == (0, "krinconv 0.5.1\n", "")
    # Help comes before anything else happens.
    assert run("-h", "-d", "missing", "-o", "x.krin", cwd=tmp_path).returncode == 0
    assert not (tmp_path / "x.krin").exists()


@pytest.mark.parametrize("argv", [
    ["-d", "parts"],                              # --output missing
    ["-d", "parts", "-o"],                        # --output without a value
    ["-d", "parts", "-o", "a.krin", "b.krin"],    # a stray word
    ["-d", "parts", "-o", "a.krin", "--unknown"],
    ["-d", "parts", "-o", "a.krin", "--overwrite=yes"],
    ["-d", "parts", "-o", "a.krin", "--overwrite=true"],
    ["-d", "parts", "-o", "a.krin", "--copy-stl=no"],
])
def test_refused_command_line_exits_2_with_usage(tmp_path, parts, argv):
    result = run(*argv, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "Usage: krinconv" in result.stderr
    assert not (tmp_path / "a.krin").exists()


@pytest.mark.parametrize("argv", [[], ["-d"], ["-f"], ["-d", "-f"]])
def test_no_input_converts_nothing(tmp_path, argv):
    """Frozen contract: "No file or dir to convert", exit status 0."""
    result = run(*argv, "-o", "missing/dir/car.krin", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "No file or dir to convert\n", "")
    assert not (tmp_path / "missing").exists()


def test_values_are_collected_up_to_the_next_option_and_joined(tmp_path):
    write_stl(tmp_path / "a" / "one.stl", [shifted(0)])
    write_stl(tmp_path / "b" / "two.stl", [shifted(5)])
    write_stl(tmp_path / "c" / "three.stl", [shifted(10)])
    write_stl(tmp_path / "four.stl", [shifted(15)])
    write_stl(tmp_path / "five.stl", [shifted(20)])
    result = run("-d", "a", "b", "-f", "four.stl", "-d", "c", "-f", "five.stl", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Saving...\nGenerated!\n"
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"one", "two", "three", "four", "five"}


def test_existing_output_stops_before_anything_is_read_or_copied(tmp_path):
    """Frozen contract: exit status 101 and the fatal message text."""
    write_stl(tmp_path / "parts" / "broken.stl", [((0, 0, 0), *UNIT)])  # would fail if read
    (tmp_path / "car.krin").write_text("keep")
    result = run("-d", "parts", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert result.returncode == 101
    assert result.stderr == "File 'car.krin' already exists. Add '--overwrite' if you wish to overwrite it\n"
    assert result.stdout == ""
    assert (tmp_path / "car.krin").read_text() == "keep"
    assert not (tmp_path / "car.krin.stls").exists()


def test_overwrite_replaces_the_file_and_follows_a_link(tmp_path, parts):
    target = tmp_path / "real.krin"
    target.write_text("old")
    target.chmod(0o640)
    (tmp_path / "car.krin").symlink_to("real.krin")
    result = run("-d", "parts", "-o", "car.krin", "--overwrite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Overwriting file...\nSaving...\nGenerated!\n"
    assert (tmp_path / "car.krin").is_symlink()
    assert set(load_krin(target).surfaces) == {"body", "wing"}
    assert target.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["car.krin", "parts", "real.krin"]


def test_output_naming_a_folder(tmp_path, parts):
    (tmp_path / "out").mkdir()
    refused = run("-d", "parts", "-o", "out", cwd=tmp_path)
    assert refused.returncode == 101
    assert refused.stderr == "File 'out' already exists. Add '--overwrite' if you wish to overwrite it\n"
    result = run("-d", "parts", "-o", "out", "--overwrite", cwd=tmp_path)
    assert result.returncode == 101
    assert result.stdout == "Overwriting file...\n"
    assert result.stderr == "Saving krin error. Error: Is a directory\n"
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize("output, reason", [("plain/car.krin", "Not a directory"),
                                            ("", "No such file or directory"),
                                            ("new/", "Is a directory")])
def test_output_that_cannot_be_a_file_fails_to_save(tmp_path, parts, output, reason):
    (tmp_path / "plain").write_text("x")
    result = run("-d", "parts", "-o", output, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (101, f"Saving krin error. Error: {reason}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["parts", "plain"]


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes into read-only folders")
def test_output_in_a_read_only_folder_fails_to_save(tmp_path, parts):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    result = run("-d", "parts", "-o", "locked/car.krin", cwd=tmp_path)
    assert result.returncode == 101
    assert result.stderr == "Saving krin error. Error: Permission denied\n"


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))


def test_failed_write_keeps_the_existing_file_and_leaves_no_partial_file(tmp_path, parts):
    (tmp_path / "car.krin").write_text("previous")
    result = run("-d", "parts", "-o", "car.krin", "--overwrite", cwd=tmp_path, preexec_fn=_limit_file_size)
    assert result.returncode == 101
    assert result.stdout == "Overwriting file...\nSaving...\n"
    assert result.stderr == "Saving krin error. Error: File too large\n"
    assert (tmp_path / "car.krin").read_text() == "previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["car.krin", "parts"]


def _disjoint_triangles_stl(path, count):
    """`count` triangles, no two alike, written in one piece."""
    records = np.zeros(count, dtype=[("normal", "<f4", 3), ("corners", "<f4", 9), ("attribute", "<u2")])
    records["normal"][:, 2] = 1
    x = np.arange(count, dtype="<f4") * 0.3  # within the range of the vertex keys
    records["corners"][:, 0], records["corners"][:, 3], records["corners"][:, 7] = x, x + 1, 1
    path.write_bytes(b"\0" * 80 + struct.pack("<I", count) + records.tobytes())


@pytest.mark.parametrize("where", ["first block", "a later block", "last byte"])
def test_write_failing_in_the_middle_of_the_file_keeps_the_existing_file_and_leaves_nothing_else(tmp_path, where):
    """The .krin's blocks are written at their places by several threads; one that fails after others
    succeeded fails the run all the same."""
    _disjoint_triangles_stl(tmp_path / "body.stl", 60_000)
    assert run("-f", "body.stl", "-o", "whole.krin", cwd=tmp_path).returncode == 0
    size = (tmp_path / "whole.krin").stat().st_size
    assert size > 4 * (256 << 10)
    limit = {"first block": 100, "a later block": (1 << 20) + 123, "last byte": size - 1}[where]
    (tmp_path / "whole.krin").unlink()
    (tmp_path / "car.krin").write_text("previous")

    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    result = run("-f", "body.stl", "-o", "car.krin", "--overwrite", cwd=tmp_path, preexec_fn=limited)
    assert (result.returncode, result.stdout) == (101, "Overwriting file...\nSaving...\n")
    assert result.stderr == "Saving krin error. Error: File too large\n"
    assert (tmp_path / "car.krin").read_text() == "previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["body.stl", "car.krin"]


def test_missing_parent_folders_are_created_and_no_extension_is_added(tmp_path, parts):
    assert run("-d", "parts", "-o", "out/sub/car.krin", cwd=tmp_path).returncode == 0
    assert load_krin(tmp_path / "out" / "sub" / "car.krin").surfaces
    assert run("-d", "parts", "-o", "result", cwd=tmp_path).returncode == 0
    assert load_krin(tmp_path / "result").surfaces


def test_copy_stl_copies_every_input_beside_the_output(tmp_path, parts):
    write_stl(tmp_path / "nose.stl", [shifted(20)])
    stale = tmp_path / "out" / "car.krin.stls" / "wing.stl"
    stale.parent.mkdir(parents=True)
    stale.write_text("stale")
    result = run("-d", "parts", "-f", "nose.stl", "-o", "out/car.krin", "--copy-stl", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    copies = tmp_path / "out" / "car.krin.stls"
    assert sorted(p.name for p in copies.iterdir()) == ["body.stl", "nose.stl", "wing.stl"]
    assert (copies / "wing.stl").read_bytes() == (parts / "wing.stl").read_bytes()
    assert (copies / "nose.stl").read_bytes() == (tmp_path / "nose.stl").read_bytes()


def test_failed_copy_is_reported_and_the_conversion_goes_on(tmp_path, parts):
    (tmp_path / "plain").write_text("x")
    result = run("-d", "parts", "-o", "plain/x/car.krin", "--copy-stl", cwd=tmp_path)
    assert result.stdout.startswith("Unable to save STL in its output folder. Error: Not a directory\n")
    # The copy folder sits where the output cannot be written either.
    assert result.stderr == "Saving krin error. Error: Not a directory\n"

    (tmp_path / "car.krin.stls").write_text("a file in the folder's place")
    result = run("-d", "parts", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Unable to save STL in its output folder. Error: Not a directory\nSaving...\nGenerated!\n"
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"body", "wing"}


def test_repeated_name_with_copy_stl_stops_before_any_copy(tmp_path, parts):
    result = run("-d", "parts", "-f", "parts/wing.stl", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert result.returncode == 101
    assert result.stderr == "Repeated name wing in file STLs\n"
    assert not (tmp_path / "car.krin.stls").exists()
    assert not (tmp_path / "car.krin").exists()


def test_fatal_error_after_copying_leaves_the_copies(tmp_path, parts):
    write_stl(parts / "zzz.stl", [(UP, (0, 0, 0), (1, 0, 0), (2, 0, 0))], count=2)  # truncated
    result = run("-d", "parts", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert result.returncode == 101
    assert "Index out of range" in result.stderr
    assert sorted(p.name for p in (tmp_path / "car.krin.stls").iterdir()) == ["body.stl", "wing.stl", "zzz.stl"]
    assert not (tmp_path / "car.krin").exists()


def test_pipe_at_the_output_is_written_in_place(tmp_path, parts):
    pipe = tmp_path / "car.krin"
    os.mkfifo(pipe)
    no_reader = run("-d", "parts", "-o", "car.krin", "--overwrite", cwd=tmp_path)
    assert (no_reader.returncode, no_reader.stderr) == (101, "Saving krin error. Error: No such device or address\n")

    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)  # does not wait for a writer
    os.set_blocking(reader, True)
    received = []
    thread = threading.Thread(target=lambda: received.append(_read_until_writer_closes(reader)))
    thread.start()
    result = run("-d", "parts", "-o", "car.krin", "--overwrite", cwd=tmp_path)
    thread.join(timeout=30)
    os.close(reader)
    assert result.returncode == 0, result.stderr
    assert stat.S_ISFIFO(pipe.lstat().st_mode)
    assert received[0].startswith(b"version: v0.5.1\ngeometry:\n") and received[0].endswith(b"\n")


def _read_until_writer_closes(fd):
    chunks, deadline = [], time.monotonic() + 20
    while time.monotonic() < deadline:
        chunk = os.read(fd, 1 << 16)
        if chunk:
            chunks.append(chunk)
        elif chunks:
            break
        else:
            time.sleep(0.01)  # no writer yet
    return b"".join(chunks)


def test_link_loop_at_the_output_fails_to_save(tmp_path, parts):
    (tmp_path / "a.krin").symlink_to("b.krin")
    (tmp_path / "b.krin").symlink_to("a.krin")
    result = run("-d", "parts", "-o", "a.krin", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (101, "Saving krin error. Error: Too many levels of symbolic links\n")


def test_first_failing_copy_ends_the_copying(tmp_path):
    for i, name in enumerate("abc"):
        write_stl(tmp_path / "parts" / f"{name}.stl", [shifted(5 * i)])
    copies = tmp_path / "car.krin.stls"
    (copies / "b.stl").mkdir(parents=True)  # a folder in the way of the second copy
    result = run("-d", "parts", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("Unable to save STL in its output folder. Error: ")
    assert sorted(p.name for p in copies.iterdir()) == ["a.stl", "b.stl"]  # copies go in name order
    assert (copies / "a.stl").read_bytes() == (tmp_path / "parts" / "a.stl").read_bytes()
    assert set(load_krin(tmp_path / "car.krin").surfaces) == {"a", "b", "c"}


def test_copy_stl_replaces_a_link_in_the_copy_folder_instead_of_writing_through_it(tmp_path, parts):
    outside = tmp_path / "outside.txt"
    outside.write_text("not ours")
    copies = tmp_path / "car.krin.stls"
    copies.mkdir()
    (copies / "wing.stl").symlink_to(outside)
    result = run("-d", "parts", "-o", "car.krin", "--copy-stl", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n"), result.stderr
    assert outside.read_text() == "not ours"
    assert not (copies / "wing.stl").is_symlink()
    assert (copies / "wing.stl").read_bytes() == (parts / "wing.stl").read_bytes()
    assert sorted(p.name for p in copies.iterdir()) == ["body.stl", "wing.stl"]


@pytest.mark.parametrize("make_output, argv", [
    (None, ["-f", "parts/wing.stl", "-o", "parts/wing.stl"]),
    (None, ["-d", "parts", "-o", "parts/./body.stl", "--copy-stl"]),
    (lambda out, source: out.symlink_to(source), ["-d", "parts", "-o", "out.krin"]),
    (lambda out, source: os.link(source, out), ["-d", "parts", "-o", "out.krin", "--copy-stl"]),
])
def test_an_output_that_is_one_of_the_inputs_is_refused_before_anything_is_written(tmp_path, parts, make_output,
                                                                                   argv):
    if make_output is not None:
        make_output(tmp_path / "out.krin", parts / "body.stl")
    before = {p.name: p.read_bytes() for p in parts.iterdir()}
    listing = sorted(p.name for p in tmp_path.iterdir())
    result = run(*argv, "--overwrite", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        101, "Overwriting file...\n", "Saving krin error. Error: the output is one of the input files\n")
    assert {p.name: p.read_bytes() for p in parts.iterdir()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == listing  # no copy folder either


def test_dev_stdout_into_a_pipe_is_written_in_place(tmp_path, parts):
    assert run("-d", "parts", "-o", "car.krin", cwd=tmp_path).returncode == 0
    result = run("-d", "parts", "-o", "/dev/stdout", "--overwrite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    head, tail = "Overwriting file...\nSaving...\n", "Generated!\n"
    assert result.stdout.startswith(head) and result.stdout.endswith(tail)
    written = result.stdout[len(head):-len(tail)]
    assert yaml.safe_load(written)["surfaces"].keys() == {"wing", "body"}
    assert len(written) == len((tmp_path / "car.krin").read_text())


@pytest.fixture(scope="module")
def large_stl(tmp_path_factory):
    """A 100 MB STL: two million triangles without shared corners, written in one piece."""
    count = 2_000_000
    records = np.zeros(count, dtype=[("normal", "<f4", 3), ("corners", "<f4", 9), ("attribute", "<u2")])
    records["normal"][:, 2] = 1
    x = np.arange(count, dtype="<f4") * 2
    records["corners"][:, 0], records["corners"][:, 3], records["corners"][:, 7] = x, x + 1, 1
    path = tmp_path_factory.mktemp("large") / "body.stl"
    path.write_bytes(b"\0" * 80 + struct.pack("<I", count) + records.tobytes())
    return path


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_a_signal_while_the_output_is_written_leaves_the_old_file_and_nothing_else(tmp_path, large_stl, sig):
    (tmp_path / "car.krin").write_text("previous")
    # krinconv leaves ignored signals ignored; a test run under nohup or as a background job would pass
    # SIGHUP or SIGINT on ignored, so the child gets the default action back.
    child = subprocess.Popen([krinconv(), "-f", str(large_stl), "-o", "car.krin", "--overwrite"], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
    assert child.stdout.readline() == "Overwriting file...\n"
    assert child.stdout.readline() == "Saving...\n"  # the temporary is open from here on
    child.send_signal(sig)
    assert child.wait(timeout=60) == -sig  # ended by the signal, before the rename
    assert [p.name for p in tmp_path.iterdir()] == ["car.krin"]
    assert (tmp_path / "car.krin").read_text() == "previous"
