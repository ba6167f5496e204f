"""The checked-in stubs (rankvane.pyi, rankvane_ext.pyi) must describe the
built modules exactly.

The structural comparison parses the stub and the signature lines that the
module itself reports (``__doc__`` of every method, the getter signature of
every attribute) and compares classes, bases, method names, parameter names,
annotations, defaults, return types and docstrings. It needs nothing beyond
the module. Regenerating the stub and comparing the text needs
pybind11-stubgen and mypy and is skipped without them.
"""

import ast
import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import rankvane
import rankvane_ext

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "rankvane.pyi"
MODULES = [rankvane, rankvane_ext]
# Module-level functions are described as members of this pseudo-class.
FUNCTIONS = "<module functions>"

# pybind11 reports a py::object result as "object"; stub generators spell it
# typing.Any. Both mean "any Python object".
_SAME_TYPE = {"object": "typing.Any", "list": "list[typing.Any]"}


def _norm_type(node):
    if node is None:
        return None
    text = re.sub(r"\bobject\b", "typing.Any", ast.unparse(node))
    # The module spells an optional argument Optional[X] and names its own
    # classes with the module; the stub writes X | None and the bare name.
    text = re.sub(r"^Optional\[(.*)\]$", r"\1 | None", text).replace("rankvane_ext.", "")
    # pybind11's typing wrappers name Iterable bare; the stub takes it from typing.
    text = re.sub(r"\btyping\.Iterable\b", "Iterable", text)
    return _SAME_TYPE.get(text, text)


def _default(node):
    return None if node is None else ast.literal_eval(node)


def _describe_function(fn, docstring):
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [
        (a.arg, _norm_type(a.annotation), _default(d))
        for a, d in zip(positional, defaults)
    ]
    # self's annotation is the class itself in the module's signature line and
    # absent in the stub; only its name matters.
    if params and params[0][0] == "self":
        params[0] = ("self", None, None)
    # Keyword-only parameters are marked, so moving one past the '*' is drift.
    params += [
        ("*" + a.arg, _norm_type(a.annotation), _default(d))
        for a, d in zip(args.kwonlyargs, args.kw_defaults)
    ]
    assert args.vararg is None and args.kwarg is None
    return {
        "params": params,
        "returns": _norm_type(fn.returns),
        "doc": (docstring or "").strip(),
    }


def _parse_signature_line(line):
    """Turn 'name(self: rankvane.X, a: T = 1) -> R' into a FunctionDef."""
    tree = ast.parse(f"def {line}: ...")
    return tree.body[0]


def _function_from_doc(name, value):
    doc = value.__doc__ or ""
    line, _, rest = doc.partition("\n")
    fn = _parse_signature_line(line)
    assert fn.name == name, (name, line)
    return _describe_function(fn, rest)


def describe_module(module):
    classes = {}
    functions = {
        name: _function_from_doc(name, value)
        for name, value in vars(module).items()
        if inspect.isbuiltin(value)
    }
    if functions:
        classes[FUNCTIONS] = {"bases": [], "methods": functions, "attributes": {}}
    for name, cls in vars(module).items():
        if not inspect.isclass(cls) or name.startswith("_"):
            continue
        # A base from another module (rankvane_ext's classes derive from
        # rankvane's) is named as the stub names it: with its module.
        bases = [
            b.__name__ if b.__module__ == module.__name__ else f"{b.__module__}.{b.__name__}"
            for b in cls.__bases__ if b.__module__ != "pybind11_builtins"
        ]
        methods, attributes = {}, {}
        for attr, value in vars(cls).items():
            if isinstance(value, property):
                getter = value.fget.__doc__.strip().splitlines()[0]
                fn = _parse_signature_line("fget" + getter)
                attributes[attr] = _norm_type(fn.returns)
            elif callable(value) and (attr == "__init__" or not attr.startswith("_")):
                methods[attr] = _function_from_doc(attr, value)
            elif isinstance(value, (str, int, float)) and not attr.startswith("_"):
                attributes[attr] = f"typing.ClassVar[{type(value).__name__}]"
        classes[name] = {"bases": bases, "methods": methods, "attributes": attributes}
    return classes


def describe_stub(text):
    tree = ast.parse(text)
    classes = {}
    exported = None
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and ast.unparse(node.target) == "__all__":
            exported = sorted(ast.literal_eval(node.value))
        if isinstance(node, ast.FunctionDef):
            functions = classes.setdefault(FUNCTIONS, {"bases": [], "methods": {}, "attributes": {}})
            functions["methods"][node.name] = _describe_function(node, ast.get_docstring(node))
        if not isinstance(node, ast.ClassDef):
            continue
        methods, attributes = {}, {}
        for item in node.body:
            is_property = isinstance(item, ast.FunctionDef) and any(
                ast.unparse(d) == "property" for d in item.decorator_list)
            if is_property:
                attributes[item.name] = _norm_type(item.returns)
            elif isinstance(item, ast.FunctionDef) and item.name.startswith("__") and item.name != "__init__":
                continue  # operators and pickling, as the module's description skips them
            elif isinstance(item, ast.FunctionDef):
                assert item.name not in methods, f"{node.name}.{item.name} twice"
                methods[item.name] = _describe_function(item, ast.get_docstring(item))
            elif isinstance(item, ast.AnnAssign):
                attributes[ast.unparse(item.target)] = _norm_type(item.annotation)
        classes[node.name] = {
            "bases": [ast.unparse(b) for b in node.bases],
            "methods": methods,
            "attributes": attributes,
        }
    return classes, exported


def differences(module_desc, stub_desc):
    """Human-readable list of every disagreement, empty when they match."""
    out = []
    for name in sorted(set(module_desc) | set(stub_desc)):
        if name not in stub_desc:
            out.append(f"class {name} missing from the stub")
            continue
        if name not in module_desc:
            out.append(f"class {name} in the stub but not in the module")
            continue
        m, s = module_desc[name], stub_desc[name]
        if m["bases"] != s["bases"]:
            out.append(f"{name} bases: module {m['bases']}, stub {s['bases']}")
        for kind in ("methods", "attributes"):
            for member in sorted(set(m[kind]) | set(s[kind])):
                mv, sv = m[kind].get(member), s[kind].get(member)
                if mv != sv:
                    out.append(f"{name}.{member}: module {mv!r}, stub {sv!r}")
    return out


def _stub_of(module):
    return ROOT / f"{module.__name__}.pyi"


@pytest.fixture(scope="module")
def stub_text():
    return STUB.read_text(encoding="utf-8")


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_matches_module(module):
    stub_desc, exported = describe_stub(_stub_of(module).read_text(encoding="utf-8"))
    module_desc = describe_module(module)
    assert differences(module_desc, stub_desc) == []
    public = [n for n in vars(module) if not n.startswith("_") and (inspect.isclass(getattr(module, n))
                                                                    or inspect.isbuiltin(getattr(module, n)))]
    assert exported == sorted(public)


def test_every_class_and_member_is_covered():
    # Guards the comparison itself: an empty description would match anything.
    assert set(describe_module(rankvane_ext)[FUNCTIONS]["methods"]) >= {"memory_usage"}
    desc = describe_module(rankvane)
    assert set(desc) == {
        "Base", "TFIDF", "BM25", "BM11", "BM15", "BM25L", "BM25Plus", "BM25T", "BM25F",
    }
    assert {"get_topk", "load_corpus", "set_model"} <= set(desc["Base"]["methods"])
    assert set(desc["Base"]["attributes"]) == {
        "doc_n", "avgdl", "dl", "df", "idf", "tf", "freq",
    }
    assert desc["BM25F"]["methods"]["set_model"]["params"][-1] == (
        "w", "list[float]", [3.0, 1.0],
    )


@pytest.mark.parametrize(
    "old, new",
    [
        # a renamed parameter
        ("def get_topk(self, queries: list[list[str]], n: int = 5)",
         "def get_topk(self, queries: list[list[str]], k: int = 5)"),
        # a changed default
        ("k: float = 1.5, b: float = 0.75, eps: float = 0.05",
         "k: float = 1.5, b: float = 0.75, eps: float = 0.5"),
        # a changed parameter type
        ("def set_tf(self, field_n: int, k: float, b: list[float]",
         "def set_tf(self, field_n: int, k: float, b: float"),
        # a changed attribute type
        ("    max_iter: int\n", "    max_iter: float\n"),
        # a missing attribute
        ("    optk_set: dict[str, float]\n", ""),
        # a changed docstring
        ('"""\n        Set a BM11 model\n', '"""\n        Set a BM15 model\n'),
        # a wrong base
        ("class BM15(Base):", "class BM15(BM25):"),
    ],
)
def test_comparison_notices_drift(stub_text, old, new):
    assert stub_text.count(old) == 1, old
    stub_desc, _ = describe_stub(stub_text.replace(old, new))
    assert differences(describe_module(rankvane), stub_desc) != []


def _have(*modules):
    return all(importlib.util.find_spec(m) is not None for m in modules)


@pytest.fixture(scope="session")
def mypy_env(tmp_path_factory):
    """Environment for mypy runs sharing one cache: a cold run reads the
    standard library's and numpy's stubs for half a minute, a warm one takes
    a second."""
    return {**os.environ, "MYPYPATH": str(ROOT),
            "MYPY_CACHE_DIR": str(tmp_path_factory.mktemp("mypy-cache"))}


@pytest.mark.skipif(not _have("mypy"), reason="mypy not installed")
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_passes_mypy_strict(mypy_env, module):
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(_stub_of(module))],
        capture_output=True, text=True, env=mypy_env,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(
    not _have("pybind11_stubgen", "mypy"),
    reason="regeneration needs pybind11-stubgen and mypy",
)
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_stub_is_what_the_generator_writes(tmp_path, mypy_env, module):
    stub = _stub_of(module)
    out = tmp_path / stub.name
    result = subprocess.run(
        ["bash", str(ROOT / "tools" / "generate_stub.sh"), str(out)],
        capture_output=True, text=True, cwd=tmp_path,
        env=dict(mypy_env, PYTHON=sys.executable),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert out.read_text(encoding="utf-8") == stub.read_text(encoding="utf-8"), (
        f"{stub.name} is stale: run tools/generate_stub.sh {stub.name}"
    )


def test_examples_type_check_against_the_stub(mypy_env):
    """The shipped examples use the module as its stub describes it."""
    pytest.importorskip("mypy")

    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(ROOT / "examples")],
        capture_output=True, text=True, cwd=ROOT, env=mypy_env,
    )
    assert result.returncode == 0, result.stdout + result.stderr
