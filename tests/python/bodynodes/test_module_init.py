"""Initialisation, attributes, signatures and argument errors of orvex._zorvex.bodynodes."""
import importlib
import inspect
import subprocess
import sys

import pytest

import orvex._zorvex.bodynodes as bodynodes
from support import run_python

MODULE = "orvex._zorvex.bodynodes"

SIGNATURES = {
    # callable path: (parameters with annotations, return annotation or None)
    "nodeIBM_arr2df": ([("nodes_arr", "np.ndarray")], "pd.DataFrame"),
    "_ptr_to_nodeIBM_array": ([("ptr", "int"), ("length", "int")], "np.ndarray"),
    "BodyIBMNodes.__init__": (
        [("self", None), ("nodes", "np.ndarray"), ("forest", "PyForest")], "None"),
    "BodyIBMNodes._organize_nodes": ([("self", None), ("forest", "PyForest")], None),
    "BodyIBMNodes.from_geometry": (
        [("cls", None), ("verts", "np.ndarray"), ("triangles", "np.ndarray"),
         ("forest", "PyForest"), ("min_area_lvl0", "float"), ("max_area_lvl0", "float"),
         ("ibm_limit_start", "tuple[float, float, float]"),
         ("ibm_limit_end", "tuple[float, float, float]")], "BodyIBMNodes"),
    "BodyIBMNodes.build_from_df": (
        [("cls", None), ("df", "pd.DataFrame"), ("forest", "PyForest"),
         ("ibm_limit_start", "tuple[float, float, float]"),
         ("ibm_limit_end", "tuple[float, float, float]")], None),
    "BodyIBMNodes.add_nodes_per_block_relations": (
        [("self", None), ("forest", "PyForest")], None),
    "BodyIBMNodes.add_nodes_per_lvl": ([("self", None)], None),
    "BodyIBMNodes.get_affected_blocks_arr": (
        [("self", None), ("forest", "PyForest"), ("normal_factor", "float"),
         ("delta_dirac_size", "float")], "np.ndarray"),
}


def lookup(path):
    obj = bodynodes
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def test_module_attributes_in_creation_order():
    """Frozen contract: the module's attributes in creation order."""
    import copy
    import ctypes

    import numpy as np
    import pandas as pd

    from krin import KrinGeometry
    from orvex._zorvex.octree import PyBlock, PyForest

    ours = ["copy", "ctypes", "np", "pd", "KrinGeometry", "PyBlock", "PyForest",
            "nodeIBM_dtype", "nodeIBM_ctype", "nodeIBM_flatten_dtype", "nodeIBM_arr2df",
            "_ptr_to_nodeIBM_array", "BodyIBMNodes", "NoNodesError", "__test__"]
    names = list(vars(bodynodes))
    assert [n for n in names if n in ours] == ours
    assert names[-len(ours):] == ours
    assert (bodynodes.copy, bodynodes.ctypes, bodynodes.np, bodynodes.pd) == (copy, ctypes, np, pd)
    assert bodynodes.KrinGeometry is KrinGeometry
    assert (bodynodes.PyBlock, bodynodes.PyForest) == (PyBlock, PyForest)
    assert bodynodes.__test__ == {} and bodynodes.__doc__ is None
    assert bodynodes.NoNodesError.__bases__ == (IndexError,)
    assert (bodynodes.NoNodesError.__module__, bodynodes.NoNodesError.__qualname__) == (
        MODULE, "NoNodesError")
    assert bodynodes.__builtins__ is __import__("builtins")
    assert bodynodes.__name__ == MODULE and bodynodes.__package__ == "orvex._zorvex"
    assert bodynodes.__file__ == bodynodes.__spec__.origin
    assert not hasattr(bodynodes, "__path__")


@pytest.mark.parametrize("path", SIGNATURES)
def test_published_signature(path):
    params, ret = SIGNATURES[path]
    f = lookup(path)
    qualname = path
    assert (f.__name__, f.__qualname__, f.__module__) == (path.split(".")[-1], qualname, MODULE)
    assert f.__doc__ is None and f.__defaults__ is None
    expected = {name: a for name, a in params if a is not None}
    if ret is not None:
        expected["return"] = ret
    assert f.__annotations__ == expected
    assert list(f.__annotations__) == list(expected)
    sig = inspect.signature(inspect.unwrap(getattr(f, "__func__", f)))
    assert [(p.name, p.kind, p.default) for p in sig.parameters.values()] == [
        (name, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
        for name, _ in params]


def test_functions_pickle_and_copy_by_reference():
    import copy
    import pickle
    for f in (bodynodes.nodeIBM_arr2df, bodynodes._ptr_to_nodeIBM_array,
              bodynodes.BodyIBMNodes.add_nodes_per_lvl):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.copy(f) is f and copy.deepcopy({"f": f})["f"] is f


def test_class_layout_and_method_binding():
    cls = bodynodes.BodyIBMNodes
    assert cls.__bases__ == (object,) and cls.__module__ == MODULE and cls.__doc__ is None
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "_organize_nodes", "from_geometry", "build_from_df",
        "add_nodes_per_block_relations", "add_nodes_per_lvl", "get_affected_blocks_arr"]
    assert isinstance(vars(cls)["from_geometry"], classmethod)
    assert isinstance(vars(cls)["build_from_df"], classmethod)
    assert cls.from_geometry.__self__ is cls and cls.build_from_df.__self__ is cls
    obj = object.__new__(cls)
    bound = obj.add_nodes_per_lvl
    assert bound.__self__ is obj and bound.__func__ is vars(cls)["add_nodes_per_lvl"]
    assert cls.add_nodes_per_lvl is vars(cls)["add_nodes_per_lvl"]
    assert "__dict__" in dir(obj)
    assert bodynodes.nodeIBM_ctype.__module__ == MODULE


COUNT = "{}() takes exactly {} positional argument{} ({} given)"


@pytest.mark.parametrize("call, message", [
    (lambda: bodynodes.nodeIBM_arr2df(), COUNT.format("nodeIBM_arr2df", 1, "", 0)),
    (lambda: bodynodes.nodeIBM_arr2df(1, 2), COUNT.format("nodeIBM_arr2df", 1, "", 2)),
    (lambda: bodynodes._ptr_to_nodeIBM_array(1), COUNT.format("_ptr_to_nodeIBM_array", 2, "s", 1)),
    (lambda: bodynodes._ptr_to_nodeIBM_array(length=1),
     COUNT.format("_ptr_to_nodeIBM_array", 2, "s", 0)),
    (lambda: bodynodes._ptr_to_nodeIBM_array(1, ptr=1),
     COUNT.format("_ptr_to_nodeIBM_array", 2, "s", 1)),
    (lambda: bodynodes._ptr_to_nodeIBM_array(1, 2, ptr=1),
     "_ptr_to_nodeIBM_array() got multiple values for keyword argument 'ptr'"),
    (lambda: bodynodes._ptr_to_nodeIBM_array(1, 2, size=1),
     "_ptr_to_nodeIBM_array() got an unexpected keyword argument 'size'"),
    (lambda: bodynodes._ptr_to_nodeIBM_array(1, length=2, **{"ptr2": 0}),
     "_ptr_to_nodeIBM_array() got an unexpected keyword argument 'ptr2'"),
    (lambda: bodynodes.nodeIBM_arr2df(1, **{7: 0}), "nodeIBM_arr2df() keywords must be strings"),
    (lambda: bodynodes.BodyIBMNodes(), COUNT.format("__init__", 3, "s", 1)),
    (lambda: bodynodes.BodyIBMNodes.from_geometry(), COUNT.format("from_geometry", 8, "s", 1)),
    (lambda: bodynodes.BodyIBMNodes.build_from_df(1, 2, 3, 4, 5),
     COUNT.format("build_from_df", 5, "s", 6)),
    (lambda: object.__new__(bodynodes.BodyIBMNodes).add_nodes_per_lvl(1),
     COUNT.format("add_nodes_per_lvl", 1, "", 2)),
    (lambda: object.__new__(bodynodes.BodyIBMNodes).get_affected_blocks_arr(None, 1.0),
     COUNT.format("get_affected_blocks_arr", 4, "s", 3)),
    (lambda: bodynodes.BodyIBMNodes.add_nodes_per_block_relations(forest=None),
     COUNT.format("add_nodes_per_block_relations", 2, "s", 0)),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_fill_every_parameter():
    import numpy as np
    arr = np.zeros(2, bodynodes.nodeIBM_dtype)
    view = bodynodes._ptr_to_nodeIBM_array(length=2, ptr=arr.ctypes.data)
    assert view.ctypes.data == arr.ctypes.data
    assert bodynodes.nodeIBM_arr2df(nodes_arr=arr).shape == (2, 31)


def test_reimport_returns_the_same_module():
    del sys.modules[MODULE]
    try:
        again = importlib.import_module(MODULE)
    finally:
        sys.modules[MODULE] = bodynodes
    assert again is bodynodes
    assert again.BodyIBMNodes is bodynodes.BodyIBMNodes


def test_reimport_in_fresh_process_keeps_module_and_body():
    out = run_python(f"""
        import importlib, sys
        import {MODULE} as first
        cls = first.BodyIBMNodes
        del sys.modules["{MODULE}"]
        second = importlib.import_module("{MODULE}")
        spec = importlib.util.find_spec("{MODULE}")
        third = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(third)
        print(second is first, third is first, second.BodyIBMNodes is cls)
    """)
    assert (out.returncode, out.stdout, out.stderr) == (0, "True True True\n", "")


def test_a_second_module_object_is_not_initialised():
    out = run_python(f"""
        import importlib.util
        spec = importlib.util.find_spec("{MODULE}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
        print(first is not second, hasattr(first, "BodyIBMNodes"), hasattr(second, "np"))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ("Module 'bodynodes' has already been imported. Re-initialisation is not "
                          "supported.\nTrue True False\n")


def test_second_interpreter_is_refused():
    out = run_python(f"""
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        import {MODULE}
        # A shared GIL lets the import reach the module's own create step.
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import {MODULE}")
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("imported")
        interpreters.destroy(interp)
    """)
    assert out.returncode == 0, out.stderr
    assert ("ImportError'>: Interpreter change detected - this module can only be loaded into "
            "one interpreter per process.\n") in out.stdout


@pytest.mark.parametrize("setup, undo, error", [
    ("sys.modules['krin'] = None", "del sys.modules['krin']",
     "ModuleNotFoundError: import of krin halted; None in sys.modules"),
    ("sys.modules['pandas'] = None", "del sys.modules['pandas']",
     "ModuleNotFoundError: import of pandas halted; None in sys.modules"),
    ("import types; sys.modules['krin'] = types.ModuleType('krin')", "del sys.modules['krin']",
     "ImportError: cannot import name KrinGeometry"),
    ("import orvex._zorvex.octree as o; kept = o.PyForest; del o.PyForest", "o.PyForest = kept",
     "ImportError: cannot import name PyForest"),
    ("import builtins; kept = builtins.enumerate; del builtins.enumerate",
     "builtins.enumerate = kept", "NameError: name 'enumerate' is not defined"),
])
def test_failed_import_reports_the_step_and_can_be_retried(setup, undo, error):
    out = run_python(f"""
        import sys, traceback
        {setup}
        try:
            import {MODULE}
        except Exception:
            print(traceback.format_exc())
        print("in sys.modules:", "{MODULE}" in sys.modules)
        {undo}
        import {MODULE} as m
        print("retried:", hasattr(m, "BodyIBMNodes"), m.__test__)
    """)
    assert out.returncode == 0, out.stderr
    assert error in out.stdout
    assert "in init orvex._zorvex.bodynodes" in out.stdout
    assert "in sys.modules: False" in out.stdout
    assert "retried: True {}" in out.stdout


def test_only_the_init_function_is_exported():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", bodynodes.__file__],
                         capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines()] == ["PyInit_bodynodes"]
