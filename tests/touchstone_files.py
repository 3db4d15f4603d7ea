"""Touchstone files of 1 to 5 ports for the tests, written by scikit-rf.

Every |Sij| differs from every other, so a trace on the wrong position or
from the wrong port pair shows up in a comparison.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np


def s_parameters(ports: int, points: int = 41) -> np.ndarray:
    x = np.linspace(0.0, 1.0, points)
    s = np.empty((points, ports, ports), dtype=complex)
    for i in range(ports):
        for j in range(ports):
            magnitude = 0.05 + 0.9 * np.abs(np.sin(2.0 * x + 0.7 * i + 1.9 * j)) / (1 + i + 2 * j)
            s[:, i, j] = magnitude * np.exp(1j * (1 + i + 3 * j) * x)
    return s


def write_touchstone(folder: Path, ports: int, name: str | None = None) -> Path:
    """``folder/<name>.s<ports>p`` with the network of ``s_parameters(ports)`` from 1 to 3 GHz."""
    import skrf

    name = name or f"net{ports}"
    frequency = skrf.Frequency(1.0, 3.0, 41, "GHz")
    skrf.Network(frequency=frequency, s=s_parameters(ports), name=name).write_touchstone(
        str(folder / name))
    return folder / f"{name}.s{ports}p"
