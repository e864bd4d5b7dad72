"""Binary STL decoding: layout, truncation, the unit-normal rule and dropped triangles."""
import math
import resource

import numpy as np
import pytest

from support import UNIT, UP, load_krin, no_address_limit_under_sanitizer, run, shifted, stl_bytes, write_stl


def convert(tmp_path, data, name="part.stl"):
    (tmp_path / name).write_bytes(data)
    return run("-f", name, "-o", "car.krin", cwd=tmp_path)


def test_empty_file_with_count_zero_gives_an_empty_surface(tmp_path):
    result = convert(tmp_path, stl_bytes([]))
    assert (result.returncode, result.stdout) == (0, "Saving...\nGenerated!\n")
    krin = load_krin(tmp_path / "car.krin")
    assert krin.surfaces == {"part": []} and len(krin.vertices) == 0


def test_bytes_after_the_counted_records_are_ignored(tmp_path):
    result = convert(tmp_path, stl_bytes([shifted(0)], extra=b"trailing garbage" * 7))
    assert result.returncode == 0, result.stderr
    assert load_krin(tmp_path / "car.krin").surfaces == {"part": [0]}


@pytest.mark.parametrize("data, message", [
    (b"", "Index out of range in part.stl: 0 bytes is shorter than the 84-byte STL header\n"
          "in part.stl, header\n"),
    (b"\0" * 83, "Index out of range in part.stl: 83 bytes is shorter than the 84-byte STL header\n"
                 "in part.stl, header\n"),
    (stl_bytes([shifted(0)], count=2),
     "Index out of range in part.stl: record 1 of 2 ends at byte 184 but the file has 134 bytes\n"
     "in part.stl, record 1\n"),
    (stl_bytes([shifted(0)])[:-1],
     "Index out of range in part.stl: record 0 of 1 ends at byte 134 but the file has 133 bytes\n"
     "in part.stl, record 0\n"),
    # A count far beyond the file's size neither allocates by it nor hangs.
    (stl_bytes([], count=0xFFFFFFFF),
     "Index out of range in part.stl: record 0 of 4294967295 ends at byte 134 but the file has 84 bytes\n"
     "in part.stl, record 0\n"),
])
def test_truncated_files_stop_the_run(tmp_path, data, message):
    result = convert(tmp_path, data)
    assert (result.returncode, result.stdout, result.stderr) == (101, "", message)
    assert not (tmp_path / "car.krin").exists()


def test_the_count_is_checked_before_any_record(tmp_path):
    result = convert(tmp_path, stl_bytes([((0, 0, 2), *UNIT)], count=5))
    assert result.stderr == ("Index out of range in part.stl: record 1 of 5 ends at byte 184 but the file has 134 "
                             "bytes\nin part.stl, record 1\n")


@no_address_limit_under_sanitizer
def test_a_huge_count_in_a_large_sparse_file_is_refused_without_reading_it(tmp_path):
    stl = tmp_path / "part.stl"
    with open(stl, "wb") as sparse:
        sparse.write(stl_bytes([], count=0xFFFFFFFF))
        sparse.truncate(2 << 30)
    # Reading the file whole would need 2 GB of the 512 MB it may use.
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))  # noqa: E731
    result = run("-f", "part.stl", "-o", "car.krin", cwd=tmp_path, preexec_fn=limit)
    assert (result.returncode, result.stderr) == (
        101, "Index out of range in part.stl: record 42949671 of 4294967295 ends at byte 2147483684 "
             "but the file has 2147483648 bytes\nin part.stl, record 42949671\n")


WINDING_HINT = "in part.stl, record 0: --normals-from-winding takes the normals from the corner order\n"
X_PLANE = ((0, 0, 0), (0, 1, 0), (0, 0, 1))  # faces +x, so that accepted normals along x orient it


@pytest.mark.parametrize("normal, corners, shown", [
    ((0.0, 0.0, 0.0), X_PLANE, "0.0000"),
    ((1.000005, 0.0, 0.0), X_PLANE, None),
    ((1.00001, 0.0, 0.0), X_PLANE, "1.0000"),   # its difference from 1 rounds above 1e-5 in f32
    ((1.00002, 0.0, 0.0), X_PLANE, "1.0000"),
    ((math.inf, 0.0, 0.0), X_PLANE, "inf"),
    ((0.6, 0.8, 0.0), ((0, 0, 0), (0, 0, 1), (0.8, -0.6, 0)), None),
])
def test_stored_normal_must_be_a_unit_vector(tmp_path, normal, corners, shown):
    result = convert(tmp_path, stl_bytes([(normal, *corners)]))
    if shown is None:
        assert result.returncode == 0, result.stderr
    else:
        assert (result.returncode, result.stderr) == (101, f"{shown} != 1.0000 by more than 0.0000\n{WINDING_HINT}")


def test_a_nan_normal_passes_the_length_check_and_fails_orientation(tmp_path):
    result = convert(tmp_path, stl_bytes([((math.nan, 0, 0), *UNIT)]))
    assert result.returncode == 101
    assert result.stderr.startswith("Normal invalid for triangle [(0.00, 0.00, 0.00), (1.00, 0.00, 0.00)")


def test_a_degenerate_triangle_with_a_zero_normal_stops_the_run(tmp_path):
    result = convert(tmp_path, stl_bytes([((0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0))]))
    assert (result.returncode, result.stderr) == (101, f"0.0000 != 1.0000 by more than 0.0000\n{WINDING_HINT}")


def test_small_triangles_are_dropped_and_counted_per_file(tmp_path):
    small = (UP, (0, 0, 0), (0.004, 0, 0), (0, 0.004, 0))    # area 0.000008
    kept = (UP, (9, 0, 0), (9.005, 0, 0), (9, 0.005, 0))     # area 0.0000125
    write_stl(tmp_path / "parts" / "b.stl", [small, kept, small])
    write_stl(tmp_path / "parts" / "a.stl", [small, shifted(20)])
    write_stl(tmp_path / "parts" / "c.stl", [shifted(30)])
    result = run("-d", "parts", "-o", "car.krin", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("Found 1 invalid triangles in STL, they were not added to KRIN\n"
                             "Found 2 invalid triangles in STL, they were not added to KRIN\n"
                             "Saving...\nGenerated!\n")
    krin = load_krin(tmp_path / "car.krin")
    assert krin.surfaces == {"a": [0], "b": [1], "c": [2]}
    stored = np.array(kept[1:], dtype=np.float32)
    assert {tuple(row) for row in krin.corners()[1].tolist()} == {tuple(row) for row in stored.tolist()}


def test_nan_coordinates_keep_the_triangle_and_fail_orientation(tmp_path):
    result = convert(tmp_path, stl_bytes([(UP, (math.nan, 0, 0), (1, 0, 0), (0, 1, 0))]))
    assert result.returncode == 101
    assert result.stderr == ("Normal invalid for triangle [(nan, 0.00, 0.00), (1.00, 0.00, 0.00), "
                             "(0.00, 1.00, 0.00)] normal (0.00, 0.00, 1.00)\nin part.stl, record 0\n")


def test_a_binary_file_whose_header_begins_with_solid_stays_binary(tmp_path):
    data = stl_bytes([shifted(0)])
    result = convert(tmp_path, b"solid exported by a CAD tool".ljust(80) + data[80:])
    assert result.returncode == 0, result.stderr
    assert load_krin(tmp_path / "car.krin").surfaces == {"part": [0]}
