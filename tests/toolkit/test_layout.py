"""The toolkit's layout: no import cycle among its modules, and a start-up that loads no NumPy stack."""

import ast
import pathlib
import subprocess
import sys

import pytest


PACKAGE = "mutcontextor_tools"
ROOT = pathlib.Path(__file__).resolve().parents[2] / "python" / PACKAGE
HEAVY = ("numpy", "scipy", "dask", "distributed", "matplotlib", "tqdm")


def _module_name(path, root):
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _is_type_checking(test):
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _module_level_imports(tree):
    """Import statements run when the module is imported: not inside functions or TYPE_CHECKING."""
    pending = list(tree.body)
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        elif isinstance(node, ast.If):
            pending.extend(node.orelse if _is_type_checking(node.test) else node.body + node.orelse)
        elif isinstance(node, (ast.Try, ast.With)):
            pending.extend(node.body + getattr(node, "orelse", []) + getattr(node, "finalbody", [])
                           + [statement for handler in getattr(node, "handlers", []) for statement in handler.body])


def import_graph(root):
    """{module: the package's modules it imports at module level} for every module under `root`."""
    modules = {_module_name(path, root): path for path in root.rglob("*.py")}
    graph = {}
    for name, path in modules.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        targets = set()
        for node in _module_level_imports(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                bases = [alias.name for alias in node.names]
            else:
                base = package
                for _ in range(node.level - 1):
                    base = base.rpartition(".")[0]
                if not node.level:
                    base = node.module
                elif node.module:
                    base = f"{base}.{node.module}"
                # `from . import x` names a module when x is one, else a name of the package.
                bases = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base for alias in node.names]
            targets.update(target for target in bases if target in modules and target != name)
        graph[name] = targets
    return graph


def find_cycle(graph):
    """One import cycle as a list of modules (first repeated last), or None."""
    state = {}
    trail = []

    def visit(node):
        state[node] = "open"
        trail.append(node)
        for target in sorted(graph[node]):
            if state.get(target) == "open":
                return trail[trail.index(target):] + [target]
            if target not in state:
                found = visit(target)
                if found:
                    return found
        trail.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_the_toolkit_has_no_import_cycle():
    graph = import_graph(ROOT)

    assert f"{PACKAGE}.cli" in graph and f"{PACKAGE}.commands.fit" in graph
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph))


def test_the_cycle_finder_sees_a_cycle(tmp_path):
    package = tmp_path / PACKAGE
    (package / "inner").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "inner" / "__init__.py").write_text("")
    (package / "first.py").write_text("from typing import TYPE_CHECKING\nfrom .inner import second\n"
                                      "if TYPE_CHECKING:\n    from . import third\n")
    (package / "inner" / "second.py").write_text("def lazy():\n    from .. import third\n"
                                                 "from ..third import name\n")
    (package / "third.py").write_text("from . import first\n")

    assert find_cycle(import_graph(package)) == [f"{PACKAGE}.first", f"{PACKAGE}.inner.second",
                                                 f"{PACKAGE}.third", f"{PACKAGE}.first"]
    (package / "third.py").write_text("def later():\n    from . import first\n")
    assert find_cycle(import_graph(package)) is None


def heavy_modules(arguments, prelude=""):
    """The NumPy-stack packages a process has imported after `cli.main(arguments)` (and `prelude`)."""
    script = (f"import sys\n{prelude}\nfrom mutcontextor_tools import cli\n"
              "try:\n    cli.main(sys.argv[1:])\nexcept SystemExit:\n    pass\n"
              f"print(sorted({{name.partition('.')[0] for name in sys.modules}} & set({HEAVY!r})), file=sys.stderr)\n")
    done = subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True, text=True, check=False)
    return done.stderr.splitlines()[-1]


@pytest.mark.parametrize("arguments", [["--version"], ["--help"], ["catalogue", "--help"], ["fit", "--help"],
                                       ["opportunity", "--help"], ["catalogue", "--context", "x"], []],
                         ids=["version", "help", "catalogue-help", "fit-help", "opportunity-help", "usage-error",
                              "no-command"])
def test_start_up_imports_no_numpy_stack(arguments):
    assert heavy_modules(arguments) == "[]"


def test_the_start_up_check_sees_numpy():
    assert heavy_modules(["--version"], prelude="import mutcontextor_tools.fitting.methods") == "['numpy']"
