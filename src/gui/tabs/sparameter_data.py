"""The S-parameter result that a tab caches: a 2-port network in dB.

The network comes from the sample data of scikit-rf when it is installed and
from the small Touchstone file shipped with the GUI otherwise; the result is
computed once and only drawn again afterwards.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np

SAMPLE_S2P = os.path.join(os.path.dirname(os.path.dirname(__file__)), "data", "sample.s2p")
# A 2-port measurement of scikit-rf's package data with distinct reflections.
SKRF_SAMPLE = "ring slot.s2p"

# (group, port pairs) in drawing order: one axes per group, one trace per pair.
GROUPS: tuple[tuple[str, tuple[tuple[int, int], ...]], ...] = (
    ("reflection", ((1, 1), (2, 2))),
    ("transmission", ((2, 1), (1, 2))),
)


@dataclass(frozen=True)
class Network2Port:
    name: str
    source: str  # where it was read from, for the demo's report
    frequency_hz: np.ndarray  # shape (n,)
    s: np.ndarray  # complex, shape (n, 2, 2), s[k, i-1, j-1] = S_ij


@dataclass(frozen=True)
class Trace:
    group: str
    ports: tuple[int, int]
    magnitude_db: np.ndarray


@dataclass(frozen=True)
class SParameterResult:
    name: str
    source: str
    frequency_ghz: np.ndarray
    groups: tuple[tuple[str, tuple[Trace, ...]], ...]

    @property
    def traces(self) -> tuple[Trace, ...]:
        return tuple(t for _, traces in self.groups for t in traces)


_UNITS = {"hz": 1.0, "khz": 1e3, "mhz": 1e6, "ghz": 1e9}


def read_touchstone_2port(path: str) -> Network2Port:
    """Read a version 1 Touchstone .s2p file with S parameters (RI, MA or DB)."""
    unit, fmt = "ghz", "ma"
    numbers: list[float] = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("!", 1)[0].strip()
            if not line:
                continue
            if line.startswith("#"):
                words = line[1:].lower().split()
                for i, word in enumerate(words):
                    if word in _UNITS:
                        unit = word
                    elif word in ("ri", "ma", "db"):
                        fmt = word
                    elif word in ("y", "z", "h", "g"):
                        raise ValueError(f"{path}: only S parameters are supported, not {word.upper()}")
                    elif word == "r" and i + 1 < len(words) and float(words[i + 1]) != 50.0:
                        raise ValueError(f"{path}: only a 50 ohm reference is supported")
                continue
            numbers.extend(float(v) for v in line.split())
    if not numbers or len(numbers) % 9:
        raise ValueError(f"{path}: expected 9 numbers per frequency point of a 2-port")
    table = np.array(numbers).reshape(-1, 9)
    a, b = table[:, 1::2], table[:, 2::2]  # columns S11 S21 S12 S22
    if fmt == "ri":
        values = a + 1j * b
    else:
        magnitude = a if fmt == "ma" else 10.0 ** (a / 20.0)
        values = magnitude * np.exp(1j * np.deg2rad(b))
    s = np.empty((len(table), 2, 2), dtype=complex)
    s[:, 0, 0], s[:, 1, 0], s[:, 0, 1], s[:, 1, 1] = values.T
    name = os.path.splitext(os.path.basename(path))[0]
    return Network2Port(name, path, table[:, 0] * _UNITS[unit], s)


def load_network() -> Network2Port:
    """scikit-rf's 2-port sample network, or the shipped sample without scikit-rf."""
    try:
        import skrf
    except ImportError:
        return read_touchstone_2port(SAMPLE_S2P)
    path = os.path.join(os.path.dirname(skrf.__file__), "data", SKRF_SAMPLE)
    if not os.path.exists(path):  # a packaging that leaves out the data
        return read_touchstone_2port(SAMPLE_S2P)
    network = skrf.Network(path)
    return Network2Port(network.name, path, np.asarray(network.f), np.asarray(network.s))


def compute_result(network: Network2Port) -> SParameterResult:
    """|S| in dB of every trace of GROUPS, against frequency in GHz."""
    db = 20.0 * np.log10(np.maximum(np.abs(network.s), 1e-15))  # a perfect match is -300 dB, not -inf
    groups = tuple(
        (group, tuple(Trace(group, (i, j), db[:, i - 1, j - 1]) for i, j in pairs))
        for group, pairs in GROUPS
    )
    return SParameterResult(network.name, network.source, network.frequency_hz / 1e9, groups)
