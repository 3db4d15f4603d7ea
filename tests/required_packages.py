"""pytest plugin: in CI (``CI=true``) a test that would skip because a package
that the environment must have cannot be imported fails instead, naming the
package. Elsewhere such a test skips, as ``pytest.importorskip`` makes it.

tests/conftest.py takes these hooks in; a run that goes without some of the
packages by design says which through ``pytest_plot_language_not_required``
(the debug interpreter's plugin does, for the real host's packages).
"""

from __future__ import annotations

import os
import re

import pytest

# Top-level packages that ./dev's environment brings for the tests.
REQUIRED = frozenset({"_testcapi", "skrf", "mypy", "pytestqt", "matplotlib", "PySide6"})

# What pytest.importorskip says when the import fails.
_MISSING = re.compile(r"could not import '([\w.]+)'")


class _Specs:
    @pytest.hookspec
    def pytest_plot_language_not_required(config):  # noqa: N805 (pytest declares hooks as plain functions in a class)
        """Top-level packages of REQUIRED that this run goes without by design."""


def pytest_addhooks(pluginmanager):
    pluginmanager.add_hookspecs(_Specs)


def missing_required(config, message):
    """(the required package, what pytest said) where a skip's ``message``
    says that package is missing and CI needs it; None otherwise."""
    if os.environ.get("CI") != "true":
        return None
    match = _MISSING.search(message)
    if match is None:
        return None
    package = match.group(1).split(".")[0]
    not_required = set().union(*config.hook.pytest_plot_language_not_required(config=config))
    return (package, message[match.start():]) if package in REQUIRED - not_required else None


def _fail(report, config, message):
    missing = missing_required(config, message)
    if missing is not None:
        report.outcome = "failed"
        report.longrepr = "the required test package {} is missing (CI=true): {}".format(*missing)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    if report.skipped and call.excinfo is not None and call.excinfo.errisinstance(pytest.skip.Exception):
        _fail(report, item.config, str(call.excinfo.value))
    return report


@pytest.hookimpl(wrapper=True)
def pytest_make_collect_report(collector):
    report = yield
    if report.skipped and isinstance(report.longrepr, tuple):
        _fail(report, collector.config, report.longrepr[2])
    return report
