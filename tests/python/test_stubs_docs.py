"""The type stubs and the reference in docs/ describe the module that is imported, name for name."""

import ast
import os
import re
import subprocess
import sys
import types
import warnings
from pathlib import Path

import pytest

import emberlink
from emberlink import grbl

ROOT = Path(__file__).resolve().parents[2]
STUBS = ROOT / "stubs" / "emberlink-stubs"
DOCS = ROOT / "docs"


def reference_text() -> str:
    return "\n".join(p.read_text(encoding="utf-8") for p in sorted(DOCS.glob("*.md")))


def mentioned(name: str, text: str) -> bool:
    # As code: `name`, `name(...)`, `name=...`, also qualified as `Owner.name(...)`.
    return re.search(r"`(?:[\w.]+\.)?" + re.escape(name) + r"[`(=]", text) is not None


def public_names():
    """(qualified name, object, kind) of everything the module tree exposes."""
    modules = [emberlink, grbl, grbl.types, grbl.parser]
    for module in modules:
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, types.ModuleType):
                continue
            qualified = f"{module.__name__}.{name}"
            if isinstance(obj, type):
                yield qualified, obj, "class"
                for member, value in vars(obj).items():
                    if member.startswith("_"):
                        continue
                    kind = "property" if hasattr(value, "__get__") and not callable(value) else "method"
                    if isinstance(value, obj):
                        kind = "member"
                    if isinstance(value, staticmethod):
                        value = getattr(obj, member)  # the function, with its own docstring
                    yield f"{qualified}.{member}", value, kind
            else:
                yield qualified, obj, "function"


def stub_docstrings() -> dict[str, str]:
    """Docstrings of the stubs by qualified runtime name ("grbl.GrblSession.run")."""
    modules = {"__init__.pyi": "emberlink", "grbl/__init__.pyi": "grbl", "grbl/types.pyi": "types",
               "grbl/parser.pyi": "parser"}
    docs = {}
    for rel, module in modules.items():
        tree = ast.parse((STUBS / rel).read_text(encoding="utf-8"))
        docs[module] = ast.get_docstring(tree) or ""
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                docs[f"{module}.{node.name}"] = ast.get_docstring(node) or ""
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if isinstance(item, ast.FunctionDef) and ast.get_docstring(item):
                        docs[f"{module}.{node.name}.{item.name}"] = ast.get_docstring(item)
    docs["emberlink"] = docs.get("emberlink", "")
    return docs


def words(text: str) -> str:
    return " ".join((text or "").split())


def test_every_public_name_has_a_docstring_in_the_module_or_the_stubs():
    # Members of DeviceStatus are values, documented by their class.
    stubs = stub_docstrings()
    missing = [q for q, obj, kind in public_names()
               if kind != "member" and not words(getattr(obj, "__doc__", "")) and not words(stubs.get(q, ""))]
    assert missing == []


def test_every_name_the_stubs_document_has_its_docstring_at_run_time():
    # help() and IDEs that introspect the module see what a type checker sees.
    stubs = stub_docstrings()
    names = [(q, obj) for q, obj, kind in public_names() if kind != "member"]
    names += [(m.__name__, m) for m in (emberlink, grbl, grbl.types, grbl.parser)]
    names += [("grbl.GrblSession.__aenter__", grbl.GrblSession.__aenter__),
              ("grbl.GrblSession.__aexit__", grbl.GrblSession.__aexit__)]
    missing = [q for q, obj in names if words(stubs.get(q, "")) and not words(getattr(obj, "__doc__", ""))]
    assert missing == []


def test_stub_docstrings_repeat_the_module_s_own():
    stubs = stub_docstrings()
    names = [(q, obj) for q, obj, kind in public_names() if kind != "member"]
    names += [(m.__name__, m) for m in (emberlink, grbl, grbl.types, grbl.parser)]
    differ = [q for q, obj in names
              if words(getattr(obj, "__doc__", "")) and words(stubs.get(q, "")) != words(obj.__doc__)]
    assert differ == []


def test_every_public_name_appears_in_the_reference():
    text = reference_text()
    absent = [q for q, _, _ in public_names() if not mentioned(q.rsplit(".", 1)[1], text)]
    assert absent == []


def stub_names():
    """Public functions, classes, methods and properties declared by the stub files."""
    for path in sorted(STUBS.rglob("*.pyi")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)) and not node.name.startswith("_"):
                yield path.name, node.name
                if isinstance(node, ast.ClassDef):
                    for item in node.body:
                        if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                            yield path.name, item.name
                        elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                            if not item.target.id.startswith("_"):
                                yield path.name, item.target.id


def test_every_name_in_the_stubs_appears_in_the_reference():
    text = reference_text()
    names = sorted(set(stub_names()))
    assert len(names) > 60
    assert [n for n in names if not mentioned(n[1], text)] == []


def stub_class_keys(class_name: str) -> list[str]:
    tree = ast.parse((STUBS / "grbl" / "__init__.pyi").read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == class_name:
            return [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]
    raise AssertionError(f"no class {class_name} in the stubs")


def stub_literal_names(alias: str) -> list[str]:
    tree = ast.parse((STUBS / "grbl" / "__init__.pyi").read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.target.id == alias:
            return [c.value for c in ast.walk(node.value) if isinstance(c, ast.Constant) and isinstance(c.value, str)]
    raise AssertionError(f"no alias {alias} in the stubs")


def test_every_configuration_key_of_the_stubs_is_read_by_the_module_and_documented():
    keys = stub_class_keys("_SessionConfig")
    assert len(keys) == 21
    text = (DOCS / "configuration.md").read_text(encoding="utf-8")
    for key in keys:
        assert mentioned(key, text), key
        # A value of the wrong type is refused naming the key, so the module really reads it.
        config = {key: object()}
        if key == "tcp_port":
            config["host"] = "127.0.0.1"
        with pytest.raises(TypeError, match=f"'{key}'"):
            grbl.GrblSession(config)


def stub_class_annotations(class_name: str) -> dict[str, str]:
    tree = ast.parse((STUBS / "grbl" / "__init__.pyi").read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == class_name:
            return {item.target.id: ast.unparse(item.annotation) for item in node.body if isinstance(item, ast.AnnAssign)}
    raise AssertionError(f"no class {class_name} in the stubs")


def test_no_key_the_stubs_describe_is_reported_as_unknown():
    sample = {"str": "x", "int": 1, "float": 1.0, "bool": False, "Sequence[str]": ["M5"]}
    config = {key: sample[kind] for key, kind in stub_class_annotations("_SessionConfig").items()}
    dialect = {key: sample[kind] for key, kind in stub_class_annotations("_Dialect").items()}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        grbl.GrblSession(config, dialect)
        del config["host"]  # the serial keys are read without it
        grbl.GrblSession(config, dialect)


@pytest.mark.parametrize(
    "alias_or_class, page",
    [("_Dialect", "dialect.md"), ("_EventName", "events.md"), ("_TransportStatusName", "events.md")],
)
def test_dialect_keys_and_event_names_of_the_stubs_are_documented(alias_or_class, page):
    names = stub_class_keys(alias_or_class) if alias_or_class == "_Dialect" else stub_literal_names(alias_or_class)
    assert names
    text = (DOCS / page).read_text(encoding="utf-8")
    assert [n for n in names if not mentioned(n, text)] == []


def test_reference_links_resolve():
    broken = []
    for page in DOCS.glob("*.md"):
        for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", page.read_text(encoding="utf-8")):
            if "://" not in target and not (page.parent / target).exists():
                broken.append(f"{page.name}: {target}")
    assert broken == []


def test_stubtest_and_mypy_strict_are_clean():
    # The check runs against the module this test imports, wherever it comes from.
    env = dict(os.environ)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env.pop("PYTHONPATH", None)
    if paths:
        env["PYTHONPATH"] = os.pathsep.join(str(Path(p).resolve()) for p in paths)
    env["PYTHON"] = sys.executable
    env.pop("MYPYPATH", None)
    try:
        done = subprocess.run(
            ["bash", str(ROOT / "scripts" / "check_types.sh")],
            env=env, capture_output=True, text=True, timeout=240,
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the type checks did not finish")
    assert done.returncode == 0, done.stdout + done.stderr
