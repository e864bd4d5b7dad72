"""The installed .pyi stubs of both extensions (octree's generated at build time,
bodynodes' written by hand) name everything the modules and their classes offer,
each callable with a one-line doc and with the runtime's own parameters."""
import ast
import importlib.resources
import inspect
import re

import pytest

from orvex._zorvex import bodynodes, octree

# Module attributes that are imports of other modules' names.
IMPORTED = {"copy", "ctypes", "np", "pd", "KrinGeometry", "PyBlock", "PyForest"}
CLASSES = [(octree, octree.PyForest), (octree, octree.PyBlock), (bodynodes, bodynodes.BodyIBMNodes)]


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


@pytest.mark.parametrize("module, cls", CLASSES, ids=lambda x: getattr(x, "__name__", ""))
def test_stub_names_every_member_with_a_doc_line(module, cls):
    members = stub_names(stub(module)[cls.__name__].body)
    assert public(cls) <= set(members)
    for name, node in members.items():
        if isinstance(node, ast.FunctionDef) and not name.startswith("__"):
            assert ast.get_docstring(node), f"{cls.__name__}.{name} has no doc line"


NO_DEFAULT = object()


def parameters(function: ast.FunctionDef, default) -> list[tuple]:
    """(name, kind, default) of every parameter but self and cls; `default(node)`
    gives the value of a default's expression."""
    a = function.args
    positional = a.posonlyargs + a.args
    defaults = [NO_DEFAULT] * (len(positional) - len(a.defaults)) + [default(d) for d in a.defaults]
    found = [(p.arg, "positional only" if k < len(a.posonlyargs) else "positional or keyword", d)
             for k, (p, d) in enumerate(zip(positional, defaults))]
    found += [(a.vararg.arg, "var positional", NO_DEFAULT)] if a.vararg else []
    found += [(p.arg, "keyword only", NO_DEFAULT if d is None else default(d))
              for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    found += [(a.kwarg.arg, "var keyword", NO_DEFAULT)] if a.kwarg else []
    return [p for p in found if p[0] not in ("self", "cls")]


def runtime_parameters(obj) -> list[tuple]:
    """The parameters the extension itself declares: nanobind's signature text with
    its default values, or the C function's text signature."""
    if hasattr(obj, "__nb_signature__"):
        (text, _, values), = obj.__nb_signature__
        # Defaults stand as \0, \1 ... for the values; annotations in brackets (nanobind's
        # ndarray[dtype=..., shape=(*, 3)]) are no Python and not compared.
        while (unbracketed := re.sub(r"\[[^\[\]]*\]", "", text)) != text:
            text = unbracketed
        source = re.sub(r"\\(\d+)", r"_default_\1", text).replace("def (", "def f(", 1) + ": ..."
        function = ast.parse(source).body[0]
        return parameters(function, lambda node: values[int(node.id.removeprefix("_default_"))])
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "positional only",
             inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional or keyword",
             inspect.Parameter.VAR_POSITIONAL: "var positional",
             inspect.Parameter.KEYWORD_ONLY: "keyword only", inspect.Parameter.VAR_KEYWORD: "var keyword"}
    return [(p.name, kinds[p.kind], NO_DEFAULT if p.default is inspect.Parameter.empty else p.default)
            for p in inspect.signature(obj).parameters.values() if p.name not in ("self", "cls")]


def callables():
    """(label, stub function, runtime object) of every function and method of both stubs."""
    for module in (octree, bodynodes):
        names = stub(module)
        for name, node in names.items():
            if isinstance(node, ast.FunctionDef):
                yield f"{module.__name__}.{name}", node, getattr(module, name)
        for _, cls in (c for c in CLASSES if c[0] is module):
            for name, node in stub_names(names[cls.__name__].body).items():
                if isinstance(node, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
                    yield f"{cls.__name__}.{name}", node, getattr(cls, name)


@pytest.mark.parametrize("label, function, runtime", list(callables()), ids=lambda x: x if isinstance(x, str) else "")
def test_stub_signatures_are_the_runtime_ones(label, function, runtime):
    """Parameter names, their order and kinds, and the defaults."""
    assert parameters(function, ast.literal_eval) == runtime_parameters(runtime), label
