# The types of the package ostrel, for editors and type checkers. The
# parameters are the module's own (tests/sim/python/test_stub.py holds them
# to it); help() and docs/python.md have what each one means.
from os import PathLike
from typing import Any, Mapping, Sequence

import numpy as np
import numpy.typing as npt

__version__: str

Number = float | int | str
Path = str | PathLike[str]

class FmuError(RuntimeError): ...
class OutputError(OSError): ...

def default_fmu() -> str: ...
def scenarios() -> list[str]: ...

class RunResult:
    @property
    def t(self) -> npt.NDArray[np.float64]: ...
    columns: list[str]
    metrics: dict[str, float]
    status: str
    fault: float
    fault_time: float | None
    diverged_time: float | None
    diverged_quantity: str
    summary: str
    scenario: str
    title: str
    dt: float
    t_end: float
    periods: int
    wall_s: float
    def __getitem__(self, name: str) -> npt.NDArray[np.float64]: ...
    def __contains__(self, name: str) -> bool: ...
    def __len__(self) -> int: ...
    def to_pandas(self) -> Any: ...

class Table:
    columns: list[str]
    summary: str
    @property
    def folder(self) -> str | None: ...
    def __getitem__(self, name: str) -> npt.NDArray[Any]: ...
    def __contains__(self, name: str) -> bool: ...
    def __len__(self) -> int: ...
    def to_pandas(self) -> Any: ...

class BodeResult:
    points: Table
    T: npt.NDArray[np.complex128]
    L: npt.NDArray[np.complex128]
    figures: dict[str, Any]
    loop: str
    @property
    def f_hz(self) -> npt.NDArray[np.float64]: ...
    @property
    def summary(self) -> str: ...

class TuneResult:
    gains: dict[str, float]
    design: dict[str, dict[str, float]]
    warnings: list[str]
    d_axis_bandwidth_hz: float
    speed_step_overshoot_pct: float
    verify: dict[str, BodeResult]

class OptimizeResult:
    gains: dict[str, float]
    tune_gains: dict[str, float]
    feasible: bool
    status: int
    best_evaluation: int
    history: Table
    validation: dict[str, int]
    stop_reason: str
    summary: str
    @property
    def folder(self) -> str | None: ...

def tune(
    *,
    current_bw: float | None = None,
    speed_bw: float | None = None,
    position_bw: float | None = None,
    speed_pm: float = 60.0,
    dt: float = 1e-4,
    set: Mapping[str, Number] | None = None,
) -> TuneResult: ...

class Simulator:
    def __init__(self, fmu: Path | None = None) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Simulator: ...
    def __exit__(self, *args: object) -> bool: ...
    @property
    def fmu(self) -> str: ...
    @property
    def signals(self) -> list[str]: ...
    def run(
        self,
        scenario: str | None = None,
        *,
        scenario_file: Path | None = None,
        set: Mapping[str, Number] | None = None,
        signals: Mapping[str, str] | None = None,
        t_end: Number | None = None,
        dt: Number | None = None,
        every: int = 1,
        allow_nonfinite: bool = False,
    ) -> RunResult: ...
    def sweep(
        self,
        scenario: str | None = None,
        *,
        scenario_file: Path | None = None,
        set: Mapping[str, Number] | None = None,
        signals: Mapping[str, str] | None = None,
        t_end: Number | None = None,
        dt: Number | None = None,
        vary: Mapping[str, str | Sequence[Number]] | None = None,
        random: Mapping[str, str | Sequence[Number | str]] | None = None,
        samples: int | None = None,
        seed: int | None = None,
        require: str | Sequence[str] | None = None,
        workers: int | None = None,
        out: Path | None = None,
        case_timeout: Number | None = None,
        force: bool = False,
        quiet: bool = True,
        plots: bool | None = None,
    ) -> Table: ...
    def optimize(
        self,
        scenario: str | None = None,
        *,
        scenario_file: Path | None = None,
        set: Mapping[str, Number] | None = None,
        signals: Mapping[str, str] | None = None,
        t_end: Number | None = None,
        dt: Number | None = None,
        vary: Mapping[str, str | Sequence[Number]] | None = None,
        random: Mapping[str, str | Sequence[Number | str]] | None = None,
        samples: int | None = None,
        seed: int | None = None,
        require: str | Sequence[str] | None = None,
        gains: str | Sequence[str] | Mapping[str, str | Sequence[Number] | None] | None = None,
        objective: str = "settling_time_s",
        robust: str = "worst",
        max_evals: int | None = None,
        margin_points: int | None = None,
        validate_samples: int | None = None,
        validate_seed: int | None = None,
        workers: int | None = None,
        out: Path | None = None,
        force: bool = False,
        quiet: bool = True,
        plots: bool | None = None,
    ) -> OptimizeResult: ...
    def bode(
        self,
        loop: str = "current",
        *,
        f_min: float | None = None,
        f_max: float | None = None,
        points: int = 30,
        amplitude: float | None = None,
        offset: float = 0.0,
        free_rotor: bool = False,
        set: Mapping[str, Number] | None = None,
        dt: float = 1e-4,
        workers: int | None = None,
    ) -> BodeResult: ...
    def tune(
        self,
        *,
        current_bw: float | None = None,
        speed_bw: float | None = None,
        position_bw: float | None = None,
        speed_pm: float = 60.0,
        dt: float = 1e-4,
        set: Mapping[str, Number] | None = None,
        workers: int | None = None,
    ) -> TuneResult: ...
