"""The interpreters the module is built for: CPython 3.14 and 3.15.

The code object is written in those interpreters' formats, so a build for
any other version stops at configure time (meson) or, outside meson, at
compile time; and a library built for 3.14 and loaded into 3.15 warns of
the version, then fails its import with ImportError instead of making a
code object whose opcodes the running interpreter numbers differently.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import child
from conftest import CHECKOUT

MESON = shutil.which("meson")


def claiming_interpreter(folder, version):
    """This interpreter, reporting ``version`` to meson's introspection."""
    claim = folder / "claim.py"
    claim.write_text(textwrap.dedent(f"""
        import runpy, sys, sysconfig
        sysconfig.get_python_version = lambda: {version!r}
        sys.argv[:] = sys.argv[1:]
        runpy.run_path(sys.argv[0], run_name="__main__")
    """))
    wrapper = folder / "python"
    wrapper.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{claim}" "$@"\n')
    wrapper.chmod(0o755)
    return wrapper


@pytest.mark.skipif(MESON is None, reason="meson is not installed")
@pytest.mark.parametrize("version", ["3.13", "3.16"])
def test_configure_refuses_an_interpreter_of_another_version(tmp_path, version):
    python = claiming_interpreter(tmp_path, version)
    result = subprocess.run([MESON, "setup", str(tmp_path / "build"), str(CHECKOUT), f"-Dpython={python}"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    errors = [line for line in (result.stdout + result.stderr).splitlines() if "ERROR:" in line]
    assert len(errors) == 1, errors
    assert errors[0].endswith(f"ERROR: Problem encountered: src.gui.plot_language builds for "
                              f"CPython 3.14 and 3.15 only, not {version} ({python})")


@pytest.mark.parametrize("minor", [13, 16])
def test_compiler_refuses_headers_of_another_version(tmp_path, minor):
    compiler = shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    # A copy of this interpreter's headers whose patchlevel.h names 3.<minor>
    # (a copy: the compiler would find the original beside a symbolic link).
    include = Path(sysconfig.get_paths()["include"])
    headers = tmp_path / "include"
    shutil.copytree(include, headers)
    patchlevel = (include / "patchlevel.h").read_text()
    current = f"#define PY_MINOR_VERSION        {sys.version_info.minor}\n"
    assert current in patchlevel
    (headers / "patchlevel.h").write_text(
        patchlevel.replace(current, f"#define PY_MINOR_VERSION        {minor}\n"))
    result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-isystem", str(headers),
                             str(CHECKOUT / "src/gui/function.cpp")],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode != 0
    errors = [line for line in result.stderr.splitlines() if ": error: " in line]
    assert len(errors) == 1, result.stderr
    assert errors[0].endswith("#error \"src.gui.plot_language builds for CPython 3.14 and 3.15 only\"")


# A library built for 3.14 loads into 3.15, whose code object format differs.
# (One built for 3.15 does not even load into 3.14: its inline functions use
# symbols that 3.14 lacks, so the loader refuses it.)
BUILT_FOR, RUN_ON = "3.14", "3.15"


def release_interpreter(version, *, headers):
    """python<version> on PATH, if it is a release build (and has its headers)."""
    python = shutil.which(f"python{version}")
    if python is None:
        return None
    query = "import sys, sysconfig; print(hasattr(sys, 'gettotalrefcount'), sysconfig.get_paths()['include'])"
    facts = subprocess.run([python, "-c", query], capture_output=True, text=True,
                           check=True).stdout.split(maxsplit=1)
    # Under ./dev test --debug-interpreter, python3.14 on PATH is the debug build.
    if facts[0] == "True" or (headers and not (Path(facts[1].strip()) / "Python.h").exists()):
        return None
    return python


@pytest.fixture(scope="module")
def library_for_3_14(tmp_path_factory):
    """The module built for 3.14 in a folder of its own."""
    python = release_interpreter(BUILT_FOR, headers=True)
    if MESON is None or shutil.which("ninja") is None or python is None:
        pytest.skip(f"meson, ninja or a release python{BUILT_FOR} with its headers is missing")
    build = tmp_path_factory.mktemp("built-for-3.14") / "build"
    for command in ([MESON, "setup", str(build), str(CHECKOUT), f"-Dpython={python}", "-Dbuildtype=debug"],
                    ["ninja", "-C", str(build)]):
        result = subprocess.run(command, capture_output=True, text=True, timeout=600)
        assert result.returncode == 0, result.stdout + result.stderr
    (library,) = build.glob("plot_language.*.so")
    return library


def test_library_built_for_3_14_warns_on_3_15_then_refuses_its_code_format(library_for_3_14):
    run_on = release_interpreter(RUN_ON, headers=False)
    if run_on is None:
        pytest.skip(f"no release python{RUN_ON} is installed")
    version, library = BUILT_FOR, library_for_3_14
    facts = child.probe(f"""
        import importlib.machinery, importlib.util, json, sys, warnings
        from tests.module.child import report

        def load():
            loader = importlib.machinery.ExtensionFileLoader("src.gui.plot_language", {str(library)!r})
            spec = importlib.util.spec_from_loader("src.gui.plot_language", loader)
            try:
                loader.exec_module(importlib.util.module_from_spec(spec))
            except Exception as error:
                entries = []
                tb = error.__traceback__
                while tb is not None:
                    code = tb.tb_frame.f_code
                    if code.co_filename == "src/gui/plot_language":
                        entries.append([code.co_name, tb.tb_lineno])
                    tb = tb.tb_next
                return [type(error).__name__, str(error), entries]
            return None

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            refused = load()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            strict = load()
        report(warnings=[[w.category.__name__, str(w.message)] for w in caught],
               refused=refused, strict=strict, loaded="src.gui.plot_language" in sys.modules)
    """, python=run_on)
    assert facts == {
        "warnings": [["RuntimeWarning", f"compile time Python version {version} of module "
                      f"'src.gui.plot_language' does not match runtime version {RUN_ON}"]],
        "refused": ["ImportError", f"module 'src.gui.plot_language' cannot run on runtime version {RUN_ON}: "
                    f"its code object's instruction layout is not that of compile time Python version {version}",
                    [["init src.gui.plot_language", 1]]],
        # Warnings as errors: the version test fails first, with no entry.
        "strict": ["RuntimeWarning", f"compile time Python version {version} of module "
                   f"'src.gui.plot_language' does not match runtime version {RUN_ON}", []],
        "loaded": False,
    }
