# The part of scikit-rf's interface that the GUI and its tests use; scikit-rf
# ships no type information of its own.
import numpy as np
import numpy.typing as npt

class Frequency:
    def __init__(self, start: float, stop: float, npoints: int, unit: str = ...) -> None: ...

class Network:
    name: str | None
    f: npt.NDArray[np.float64]
    s: npt.NDArray[np.complex128]
    nports: int
    def __init__(self, file: str | None = ..., name: str | None = ..., *, frequency: Frequency | None = ...,
                 s: npt.ArrayLike | None = ...) -> None: ...
    def write_touchstone(self, filename: str | None = ..., dir: str | None = ...) -> None: ...
