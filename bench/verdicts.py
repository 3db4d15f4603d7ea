"""Verdicts: every figure judged against what the same run shows is possible.

The floor makes the host calls alone, so nothing can be faster than it on the
same hosts in the same run. A fixed speed-up over plain Python can therefore
be out of anyone's reach on a machine where plain Python runs relatively
fast, and a per-line time can be uneven because the host calls themselves
are. So each target is met either outright or by coming as close to the
floor as the run shows possible:

- module/floor: at most FLOOR_CEILING in every case;
- yardstick/module: at least the stated target, or SPEEDUP_SHARE of the
  yardstick/floor bound of the same batch when that is lower;
- flatness (slowest/fastest time per line): at most FLATNESS, or at most
  FLATNESS_OVER_FLOOR times the floor's own flatness.

Timed figures come as paired per-batch values; a verdict says NOT MET only
when the whole interquartile range of the batches falls short, and "met
within noise" when only the median does. Instruction counts come as one
value each.
"""

from __future__ import annotations

import statistics
from typing import NamedTuple

FLOOR_CEILING = 1.05
SPEEDUP_SHARE = 0.95
FLATNESS = 1.25
FLATNESS_OVER_FLOOR = 1.05


class Verdict(NamedTuple):
    met: bool
    text: str


def quartiles(values):
    """(lower quartile, median, upper quartile) of one or more values."""
    values = list(values)
    if len(values) == 1:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[1], q[2]


def judge(values, limit, *, at_most):
    """met / met within noise / NOT MET for per-batch values against a limit."""
    low, mid, high = quartiles(values)
    if at_most:
        ok, all_short = mid <= limit, low > limit
    else:
        ok, all_short = mid >= limit, high < limit
    if ok:
        return Verdict(True, "met")
    if all_short:
        return Verdict(False, "NOT MET")
    return Verdict(True, "met within noise")


def measured(*series):
    """The batches in which every series has a time: a batch whose time did not
    exceed the empty loop's (0 after the subtraction) has none."""
    return [batch for batch in zip(*series, strict=True) if all(value > 0 for value in batch)]


def floor_ratio(module, floor):
    """module/floor against FLOOR_CEILING; module and floor are paired per batch."""
    verdict = judge([m / f for m, f in measured(module, floor)], FLOOR_CEILING, at_most=True)
    return Verdict(verdict.met, f"<= {FLOOR_CEILING:.2f} {verdict.text}")


def speedup(module, yardstick, floor, stated):
    """yardstick/module against min(stated, SPEEDUP_SHARE x yardstick/floor), per batch."""
    batches = measured(module, yardstick, floor)
    targets = [min(stated, SPEEDUP_SHARE * y / f) for _m, y, f in batches]
    verdict = judge([y / m / t for (m, y, _f), t in zip(batches, targets, strict=True)], 1.0, at_most=False)
    target = statistics.median(targets)
    if target < stated:
        bound = statistics.median(y / f for _m, y, f in batches)
        limit = f">= {target:.2f} ({SPEEDUP_SHARE:.0%} of {bound:.2f}; stated {stated:.2f})"
    else:
        limit = f">= {stated:.2f}"
    return Verdict(verdict.met, f"{limit} {verdict.text}")


def spread(values):
    return max(values) / min(values)


def flatness(module, floor):
    """Slowest/fastest per-line time of the module against its target.

    module and floor are the per-line times at each size (medians).
    """
    own, bound = spread(module), spread(floor)
    limit = max(FLATNESS, FLATNESS_OVER_FLOOR * bound)
    met = own <= limit
    return Verdict(met, f"{own:.3f} (floor {bound:.3f}, module/floor {own / bound:.3f}): "
                        f"<= {FLATNESS:.2f}, or <= {FLATNESS_OVER_FLOOR:.2f} x the floor's own, "
                        + ("met" if met else "NOT MET"))
