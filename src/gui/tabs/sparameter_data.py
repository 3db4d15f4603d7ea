"""The S-parameter result that a tab caches: every |Sij| of a network in dB.

The network is read from a Touchstone file through scikit-rf: a file the
user names, or scikit-rf's 2-port sample. Without scikit-rf the small 2-port
file shipped with the GUI is read by a reader of its own. The result is
computed once and only drawn again afterwards.
"""

from __future__ import annotations

import os
import re
import warnings
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]

SAMPLE_S2P = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "sample.s2p")
# A 2-port measurement of scikit-rf's package data with distinct reflections.
SKRF_SAMPLE = "ring slot.s2p"
# The tab draws one trace per |Sij|: up to 4 ports keeps 16 traces readable.
MAX_PORTS = 4


class NetworkReadError(ValueError):
    """A file that cannot be shown as a network; the message is one line for the user."""


@dataclass(frozen=True)
class Network:
    name: str
    source: str  # where it was read from, for the demo's report
    frequency_hz: FloatArray  # shape (n,)
    s: ComplexArray  # shape (n, ports, ports), s[k, i-1, j-1] = S_ij

    @property
    def ports(self) -> int:
        return int(self.s.shape[1])


@dataclass(frozen=True)
class Trace:
    group: str
    ports: tuple[int, int]
    magnitude_db: FloatArray


@dataclass(frozen=True)
class SParameterResult:
    name: str
    source: str
    ports: int
    frequency_ghz: FloatArray
    groups: tuple[tuple[str, tuple[Trace, ...]], ...]

    @property
    def traces(self) -> tuple[Trace, ...]:
        return tuple(t for _, traces in self.groups for t in traces)


def port_groups(ports: int) -> tuple[tuple[str, tuple[tuple[int, int], ...]], ...]:
    """(group, port pairs) in drawing order: one axes per group, one trace per pair.

    Reflection holds every Sii; transmission every Sij with i != j, grouped by
    the port j that is driven (S21, S12 for a 2-port). A 1-port has no
    transmission axes.
    """
    reflection = tuple((i, i) for i in range(1, ports + 1))
    transmission = tuple((i, j) for j in range(1, ports + 1) for i in range(1, ports + 1) if i != j)
    return (("reflection", reflection),) + ((("transmission", transmission),) if transmission else ())


_UNITS = {"hz": 1.0, "khz": 1e3, "mhz": 1e6, "ghz": 1e9}


def read_touchstone_2port(path: str) -> Network:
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
    s = np.empty((len(table), 2, 2), dtype=np.complex128)
    s[:, 0, 0], s[:, 1, 0], s[:, 0, 1], s[:, 1, 1] = values.T
    name = os.path.splitext(os.path.basename(path))[0]
    return Network(name, path, table[:, 0] * _UNITS[unit], s)


def _first_line(error: BaseException) -> str:
    message = " ".join(str(error).split()) or "no further detail"
    return f"{type(error).__name__}: {message}"


def _touchstone_problem(path: str) -> str:
    """In a few words, what keeps a file that scikit-rf refused from being a version 1
    Touchstone file; empty where no simple check finds the fault."""
    match = re.fullmatch(r".*\.s(\d+)p", os.path.basename(path).lower())
    if match is None:
        return "" if path.lower().endswith(".ts") else "the name ends neither in .s<ports>p (.s1p to .s4p) nor in .ts"
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except UnicodeDecodeError:
        return "not a text file"
    if any(line.lstrip().lower().startswith("[version]") for line in lines):
        return ""  # version 2 keywords: no simple check
    ports = int(match.group(1))
    count = 0
    for number, raw in enumerate(lines, 1):
        line = raw.split("!", 1)[0].strip()
        if not line or line.startswith("#"):
            continue
        for word in line.split():
            try:
                float(word)
            except ValueError:
                return f"line {number}: {word!r} is not a number"
            count += 1
    per_point = 1 + 2 * ports * ports
    if count == 0:
        return "no data lines"
    if count % per_point:
        return (f"{count} numbers are not whole frequency points of a {ports}-port file "
                f"({per_point} numbers each)")
    return ""


_PORTS_KEYWORD = b"[number of ports]"


def declared_ports(path: str) -> int | None:
    """The largest port count that the file declares: its name's .sNp (also
    .yNp, .zNp, .hNp and .gNp, as scikit-rf reads them) or a version 2
    [Number of Ports] line; None where it declares none that can be read.

    scikit-rf builds tables of that many ports whatever data follows (a
    declared 999999999 takes gigabytes), so the count is read before it parses.
    """
    counts: list[int] = []
    match = re.fullmatch(r"[ghsyz](\d+)p", os.path.basename(path).rsplit(".", 1)[-1].lower())
    if match is not None:
        counts.append(int(match.group(1)))
    try:
        with open(path, "rb") as f:
            for raw in f:
                line = raw.strip().lower()
                if line.startswith(_PORTS_KEYWORD):
                    words = line[len(_PORTS_KEYWORD):].split()
                    try:
                        counts.append(int(words[0]))
                    except (IndexError, ValueError):  # scikit-rf refuses it at once
                        continue
    except OSError:  # scikit-rf says why it cannot be read
        pass
    return max(counts, default=None)


def read_touchstone(path: str) -> Network:
    """Any Touchstone file of 1 to MAX_PORTS ports, read by scikit-rf.

    Raises NetworkReadError, with a one-line message, for a file that cannot
    be read or shown.
    """
    if not os.path.exists(path):
        raise NetworkReadError(f"{path}: no such file")
    if not os.path.isfile(path):
        raise NetworkReadError(f"{path}: not a file")
    if os.path.getsize(path) == 0:
        raise NetworkReadError(f"{path}: the file is empty")
    declared = declared_ports(path)
    if declared is not None and declared > MAX_PORTS:
        raise NetworkReadError(f"{path}: {declared} ports; the tab shows 1 to {MAX_PORTS}")
    try:
        import skrf
    except ImportError:
        raise NetworkReadError(f"{path}: reading Touchstone files needs scikit-rf (Debian package "
                               f"python3-scikit-rf, or pip install scikit-rf)") from None
    # Its warnings are held until the file is taken: a refused one gets one line.
    with warnings.catch_warnings(record=True) as held:
        warnings.simplefilter("always")
        try:
            network = skrf.Network(path)
        except Exception as error:  # scikit-rf raises many kinds for a malformed file; the user needs one line
            reason = _touchstone_problem(path) or "scikit-rf could not read it"
            raise NetworkReadError(f"{path}: not a readable Touchstone file: {reason} "
                                   f"(scikit-rf: {_first_line(error)})") from error
    s = np.asarray(network.s, dtype=np.complex128)
    if s.ndim != 3 or s.shape[0] == 0 or s.shape[1] != s.shape[2]:
        raise NetworkReadError(f"{path}: no S-parameter data")
    if not 1 <= s.shape[1] <= MAX_PORTS:
        raise NetworkReadError(f"{path}: {s.shape[1]} ports; the tab shows 1 to {MAX_PORTS}")
    frequency = np.asarray(network.f, dtype=np.float64)
    if not np.isfinite(frequency).all():
        # scikit-rf reads "nan" and "inf" as numbers; no axis can show them.
        point = int(np.flatnonzero(~np.isfinite(frequency))[0])
        raise NetworkReadError(f"{path}: the frequency of point {point + 1} is {frequency[point]:g}, "
                               f"not a finite number")
    for warning in held:
        warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return Network(network.name or os.path.splitext(os.path.basename(path))[0], path, frequency, s)


def load_network(path: str | None = None) -> Network:
    """The network in ``path``; without a path scikit-rf's 2-port sample, or the shipped one."""
    if path is not None:
        return read_touchstone(path)
    try:
        import skrf
    except ImportError:
        return read_touchstone_2port(SAMPLE_S2P)
    sample = os.path.join(os.path.dirname(skrf.__file__), "data", SKRF_SAMPLE)
    if not os.path.exists(sample):  # a packaging that leaves out the data
        return read_touchstone_2port(SAMPLE_S2P)
    return read_touchstone(sample)


def compute_result(network: Network) -> SParameterResult:
    """|S| in dB of every trace of port_groups(), against frequency in GHz."""
    db = 20.0 * np.log10(np.maximum(np.abs(network.s), 1e-15))  # a perfect match is -300 dB, not -inf
    groups = tuple(
        (group, tuple(Trace(group, (i, j), db[:, i - 1, j - 1]) for i, j in pairs))
        for group, pairs in port_groups(network.ports)
    )
    return SParameterResult(network.name, network.source, network.ports, network.frequency_hz / 1e9, groups)
