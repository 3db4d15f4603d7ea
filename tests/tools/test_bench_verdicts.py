"""The benchmark's verdicts: a figure is NOT MET only when the module falls short of what the run allows."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

_PATH = Path(__file__).resolve().parents[2] / "bench" / "verdicts.py"
_SPEC = importlib.util.spec_from_file_location("bench_verdicts", _PATH)
verdicts = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(verdicts)


@pytest.mark.parametrize(
    ("values", "limit", "at_most", "met", "word"),
    [
        ([1.00, 1.01, 1.02, 1.03, 1.04], 1.05, True, True, "met"),
        ([1.03, 1.04, 1.06, 1.07, 1.08], 1.05, True, True, "met within noise"),  # only the median is over
        ([1.051, 1.06, 1.07, 1.08, 1.09], 1.05, True, False, "NOT MET"),
        ([1.05], 1.05, True, True, "met"),  # a limit reached exactly is met
        ([0.9, 1.1], 1.0, False, True, "met"),
        ([0.90, 0.95, 0.97, 1.01, 1.02], 1.0, False, True, "met within noise"),
        ([0.90, 0.92, 0.94, 0.96, 0.99], 1.0, False, False, "NOT MET"),
    ],
)
def test_judge_says_not_met_only_when_the_interquartile_range_falls_short(values, limit, at_most, met, word):
    assert verdicts.judge(values, limit, at_most=at_most) == (met, word)


@pytest.mark.parametrize(
    ("module", "floor", "met"),
    [
        ([2048], [1955], True),  # 1.048
        ([2100], [1955], False),  # 1.074
        ([100, 103, 106], [100, 100, 100], True),  # median 1.03
        ([106, 107, 108], [100, 100, 100], False),
    ],
)
def test_module_over_floor_has_one_ceiling(module, floor, met):
    verdict = verdicts.floor_ratio(module, floor)
    assert verdict.met is met
    assert verdict.text.startswith("<= 1.05 ")


@pytest.mark.parametrize(
    ("module", "yardstick", "floor", "stated", "met", "limit"),
    [
        # The runs: the module at the floor, the stated target beyond the floor itself.
        (100.0, 148.6, 96.1, 1.50, True, ">= 1.47 (95% of 1.55; stated 1.50)"),
        (100.0, 114.8, 97.9, 1.30, True, ">= 1.11 (95% of 1.17; stated 1.30)"),
        # Reachable: the stated target holds as it is.
        (100.0, 236.6, 98.4, 2.00, True, ">= 2.00"),
        (120.0, 236.6, 98.4, 2.00, False, ">= 2.00"),
        # Out of reach, and the module far from the floor: a real shortfall.
        (110.0, 117.0, 100.0, 1.30, False, ">= 1.11 (95% of 1.17; stated 1.30)"),
    ],
)
def test_speedup_target_is_capped_by_the_runs_own_bound(module, yardstick, floor, stated, met, limit):
    verdict = verdicts.speedup([module], [yardstick], [floor], stated)
    assert verdict.met is met
    assert verdict.text == f"{limit} {'met' if met else 'NOT MET'}"


@pytest.mark.parametrize(
    ("module", "floor", "met"),
    [
        ([40.0, 50.0, 64.12], [40.0, 50.0, 62.8], True),  # 1.603 against a floor of 1.57: the hosts' unevenness
        ([50.0, 52.0, 54.7], [50.0, 51.0, 52.0], True),  # 1.094: flat outright
        ([40.0, 50.0, 60.0], [40.0, 42.0, 44.0], False),  # 1.5 against 1.1: the module's own
        ([40.0, 45.0, 52.0], [40.0, 44.0, 50.4], True),  # 1.3 against 1.26 (limit 1.323)
        ([40.0, 45.0, 53.6], [40.0, 44.0, 50.4], False),  # 1.34 against 1.26
    ],
)
def test_flatness_is_judged_against_the_floors_own(module, floor, met):
    verdict = verdicts.flatness(module, floor)
    assert verdict.met is met
    assert verdict.text.endswith("met" if met else "NOT MET")
    assert verdict.text.startswith(f"{max(module) / min(module):.3f} (floor {max(floor) / min(floor):.3f}")
