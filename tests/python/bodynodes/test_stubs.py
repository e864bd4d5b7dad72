"""The installed .pyi stubs of both extensions name everything the modules
and their classes offer, each callable with a one-line doc."""
import ast
import importlib.resources

import pytest

from orvex._zorvex import bodynodes, octree

# Module attributes that are imports of other modules' names.
IMPORTED = {"copy", "ctypes", "np", "pd", "KrinGeometry", "PyBlock", "PyForest"}


def stub_names(body):
    """Name -> node of every class, function and annotated name the body defines."""
    names = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
    return names


def stub(module):
    package, name = module.__name__.rsplit(".", 1)
    return stub_names(ast.parse((importlib.resources.files(package) / f"{name}.pyi").read_text()).body)


def public(obj):
    return {name for name in vars(obj) if not name.startswith("__")}


@pytest.mark.parametrize("module", [octree, bodynodes], ids=lambda m: m.__name__)
def test_stub_names_every_module_attribute(module):
    names = stub(module)
    assert public(module) - IMPORTED <= set(names)
    assert all(hasattr(module, name) for name in names)


@pytest.mark.parametrize("module, cls", [(octree, octree.PyForest), (octree, octree.PyBlock),
                                         (bodynodes, bodynodes.BodyIBMNodes)],
                         ids=lambda x: getattr(x, "__name__", ""))
def test_stub_names_every_member_with_a_doc_line(module, cls):
    members = stub_names(stub(module)[cls.__name__].body)
    assert public(cls) <= set(members)
    for name, node in members.items():
        if isinstance(node, ast.FunctionDef) and not name.startswith("__"):
            assert ast.get_docstring(node), f"{cls.__name__}.{name} has no doc line"
