"""A required test package that is missing fails CI and skips elsewhere
(tests/required_packages.py), run as pytest runs it: a separate process."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[2]

# Hides two required packages from the run, as an environment without them is.
HIDE = "import sys\nsys.modules['skrf'] = None\nsys.modules['_testcapi'] = None\nsys.modules['matplotlib'] = None\n"
NOT_REQUIRED_HERE = "\ndef pytest_plot_language_not_required(config):\n    return {'skrf'}\n"


@pytest.mark.parametrize("ci", ["true", ""], ids=["CI", "not-CI"])
@pytest.mark.parametrize("test,conftest,package,summary_in_ci,plugins", [
    # At the module's top: its collection fails, so the run does.
    pytest.param("import pytest\n_testcapi = pytest.importorskip('_testcapi')\n\ndef test_x():\n    pass\n",
     HIDE, "_testcapi", "1 error", [], id="module-level"),
    # Inside a test, also through a submodule's name.
    pytest.param("import pytest\n\ndef test_x():\n    pytest.importorskip('skrf.network')\n\ndef test_y():\n    pass\n",
     HIDE, "skrf", "1 failed, 2 passed", [], id="in-a-test"),
    # A package the environment need not have skips in CI too.
    pytest.param("import pytest\n\ndef test_x():\n    pytest.importorskip('no_such_package_anywhere')\n",
     HIDE, None, "1 passed, 1 skipped", [], id="not-required"),
    # A run that goes without one by design says so: its skips stay skips.
    pytest.param("import pytest\n\ndef test_x():\n    pytest.importorskip('skrf')\n",
     HIDE + NOT_REQUIRED_HERE, None, "1 passed, 1 skipped", [], id="not-required-here"),
    # The debug interpreter's run goes without the real host's packages.
    pytest.param("import pytest\npytest.importorskip('matplotlib.backends.backend_qtagg')\n\ndef test_x():\n    pass\n",
     HIDE, None, "1 passed, 1 skipped", ["-p", "tests.debug_interpreter"], id="debug-interpreter"),
])
def test_a_missing_required_package_fails_in_ci_and_skips_elsewhere(tmp_path, ci, test, conftest, package,
                                                                    summary_in_ci, plugins):
    (tmp_path / "conftest.py").write_text(conftest)
    (tmp_path / "test_case.py").write_text(test)
    (tmp_path / "test_other.py").write_text("def test_other():\n    pass\n")
    env = dict(os.environ, CI=ci, PYTHONPATH=str(CHECKOUT))
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "tests.required_packages", "-p", "no:cacheprovider",
         "-p", "no:pytestqt", "-p", "no:xdist", *plugins, "-q", "-rs", "--rootdir", str(tmp_path), str(tmp_path)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    summary = proc.stdout.strip().splitlines()[-1]
    named = f"the required test package {package} is missing (CI=true): could not import"
    if ci == "true":
        assert summary_in_ci in summary, proc.stdout + proc.stderr
        assert proc.returncode == (0 if package is None else 1 if "failed" in summary_in_ci else 2)
        assert (package is not None) == (named in proc.stdout), proc.stdout
    else:
        assert "skipped" in summary and "failed" not in summary and "error" not in summary, proc.stdout
        assert proc.returncode == 0 and "required test package" not in proc.stdout
