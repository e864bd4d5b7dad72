"""The node record's three views and the record-array conversions."""
import ctypes

import numpy as np
import pandas as pd
import pytest

from orvex._zorvex import bodynodes

# (field, offset, numpy type, ctypes type, vector) as the native side reads them.
LAYOUT = [
    ("global_idx", 0, np.uint64, ctypes.c_size_t, False),
    ("pos", 8, np.float32, ctypes.c_float, True),
    ("normal", 20, np.float32, ctypes.c_float, True),
    ("area", 32, np.float32, ctypes.c_float, False),
    ("rho_interp", 36, np.float32, ctypes.c_float, False),
    ("u_friction", 40, np.float32, ctypes.c_float, False),
    ("pres_grad", 44, np.float32, ctypes.c_float, False),
    ("tdma_n_div", 48, np.int32, ctypes.c_int32, False),
    ("tdma_y_plus", 52, np.float32, ctypes.c_float, False),
    ("visc_spread", 56, np.float32, ctypes.c_float, False),
    ("dirac_sum", 60, np.float32, ctypes.c_float, False),
    ("u_interp", 64, np.float32, ctypes.c_float, True),
    ("force", 76, np.float32, ctypes.c_float, True),
    ("delta_force", 88, np.float32, ctypes.c_float, True),
    ("u_target", 100, np.float32, ctypes.c_float, True),
    ("u_interp_ref", 112, np.float32, ctypes.c_float, True),
    ("lvl", 124, np.int8, ctypes.c_int8, False),
]

FLAT_NAMES = [f"{name}_{axis}" if vector else name
              for name, _, _, _, vector in LAYOUT for axis in ("xyz" if vector else "_")]


def records(n):
    """n records with distinct values in every field."""
    arr = np.zeros(n, bodynodes.nodeIBM_dtype)
    for k, (name, _, _, _, _) in enumerate(LAYOUT):
        field = arr[name]
        field[...] = (np.arange(field.size).reshape(field.shape) + 10 * k) % 100
    arr["lvl"] = -1
    return arr


def test_three_views_share_the_native_layout():
    """Frozen contract: the 128-byte node record and its field order."""
    dtype, flat, ctype = (bodynodes.nodeIBM_dtype, bodynodes.nodeIBM_flatten_dtype,
                          bodynodes.nodeIBM_ctype)
    assert dtype.itemsize == flat.itemsize == ctypes.sizeof(ctype) == 128
    assert dtype.alignment == ctypes.alignment(ctype) == 8
    assert list(dtype.names) == [f[0] for f in LAYOUT]
    assert list(flat.names) == FLAT_NAMES
    assert issubclass(ctype, ctypes.Structure) and not hasattr(ctype, "_pack_")
    assert [f[0] for f in ctype._fields_] == [f[0] for f in LAYOUT]
    for name, offset, np_type, c_type, vector in LAYOUT:
        sub, at = dtype.fields[name][:2]
        assert at == offset and getattr(ctype, name).offset == offset
        c_field = dict(ctype._fields_)[name]
        if vector:
            assert sub == np.dtype((np_type, (3,)))
            assert issubclass(c_field, ctypes.Array) and c_field._type_ is c_type
            assert c_field._length_ == 3
            for i, axis in enumerate("xyz"):
                assert flat.fields[f"{name}_{axis}"][:2] == (np.dtype(np_type), offset + 4 * i)
        else:
            assert sub == np.dtype(np_type) and c_field is c_type
            assert flat.fields[name][:2] == (np.dtype(np_type), offset)


def test_flat_view_reinterprets_without_copy():
    arr = records(4)
    flat = arr.view(dtype=bodynodes.nodeIBM_flatten_dtype)
    assert flat.shape == (4,) and len(flat.dtype.names) == 31
    assert np.shares_memory(flat, arr)
    np.testing.assert_array_equal(flat["pos_y"], arr["pos"][:, 1])
    np.testing.assert_array_equal(flat["u_interp_ref_z"], arr["u_interp_ref"][:, 2])
    assert (flat["lvl"] == -1).all() and flat["lvl"].dtype == np.int8


def test_ctype_reads_the_same_bytes():
    arr = records(2)
    rec = bodynodes.nodeIBM_ctype.from_buffer(arr, 128)
    assert rec.global_idx == arr[1]["global_idx"] and rec.lvl == -1
    assert list(rec.force) == list(arr[1]["force"]) and rec.tdma_n_div == arr[1]["tdma_n_div"]


def test_ptr_to_array_views_memory_in_place():
    arr = records(3)
    view = bodynodes._ptr_to_nodeIBM_array(arr.ctypes.data, 3)
    assert view.dtype == bodynodes.nodeIBM_dtype and view.shape == (3,)
    assert view.ctypes.data == arr.ctypes.data and view.flags.writeable
    assert view.tobytes() == arr.tobytes()
    view["pos"][2, 0] = 42.5
    view["lvl"][0] = 7
    assert arr["pos"][2, 0] == 42.5 and arr["lvl"][0] == 7
    assert isinstance(view.base, ctypes.Array)  # keeps the wrapper alive, owns nothing
    assert bodynodes._ptr_to_nodeIBM_array(arr.ctypes.data, 0).shape == (0,)
    with pytest.raises(ValueError, match="NULL pointer access"):
        bodynodes._ptr_to_nodeIBM_array(0, 1)


@pytest.mark.parametrize("ptr, length, name, got", [
    (True, 1, "ptr", "bool"),
    (None, 1, "ptr", "NoneType"),
    (1.0, 1, "ptr", "float"),
    (0, 2.0, "length", "float"),
    (0, np.int64(2), "length", "numpy.int64"),
    (1.5, "x", "ptr", "float"),  # ptr is checked first
])
def test_ptr_to_array_wants_exact_ints(ptr, length, name, got):
    with pytest.raises(TypeError) as info:
        bodynodes._ptr_to_nodeIBM_array(ptr, length)
    assert str(info.value) == (f"Argument '{name}' has incorrect type (expected int, got {got})")


def test_arr2df_gives_flat_columns():
    arr = records(3)
    arr["pos"][:, 1] = [1.5, 2.5, 3.5]
    df = bodynodes.nodeIBM_arr2df(arr)
    assert isinstance(df, pd.DataFrame) and df.shape == (3, 31)
    assert list(df.columns) == FLAT_NAMES
    assert [df[c].dtype for c in FLAT_NAMES] == [
        bodynodes.nodeIBM_flatten_dtype.fields[c][0] for c in FLAT_NAMES]
    assert df["lvl"].dtype == np.int8 and list(df.index) == [0, 1, 2]
    assert df["pos_y"].tolist() == [1.5, 2.5, 3.5]
    assert df["global_idx"].tolist() == arr["global_idx"].tolist()


def test_arr2df_of_empty_and_of_wrong_records():
    empty = bodynodes.nodeIBM_arr2df(np.zeros(0, bodynodes.nodeIBM_dtype))
    assert empty.shape == (0, 31) and list(empty.columns) == FLAT_NAMES
    with pytest.raises(ValueError):
        bodynodes.nodeIBM_arr2df(np.zeros(3, np.float32))
