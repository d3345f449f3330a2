"""An optimization from Python is ostrel-sim optimize's: the same gains,
history.csv and folder, bit for bit; its mistakes are the program's."""

import math
import os

import numpy as np
import pytest

from conftest import bits, cli_error, read_csv, run_cli

PROBLEM = ["--scenario", "velocity", "--t-end", "0.1", "--random", "plant.J_kgm2=tol:2e-5:50",
           "--samples", "8", "--require", "overshoot_pct<=10", "--require",
           "phase_margin_deg>=45", "--gain", "kp_vel", "--gain", "ki_vel=0.5:40",
           "--max-evals", "12", "--margin-points", "8", "--no-plots", "--quiet"]


def number(text):
    return math.nan if text == "n/a" else float(text)


def test_an_optimization_is_the_programs(sim, out_dir):
    cli_out = os.path.join(out_dir, "cli")
    status, _, err = run_cli("optimize", *PROBLEM, "--out", cli_out)
    assert status == 0, err
    py_out = os.path.join(out_dir, "py")
    r = sim.optimize("velocity", t_end=0.1, random={"plant.J_kgm2": ("tol", 2e-5, 50)},
                     samples=8, require=["overshoot_pct<=10", "phase_margin_deg>=45"],
                     gains={"kp_vel": None, "ki_vel": (0.5, 40)}, max_evals=12,
                     margin_points=8, out=py_out, plots=False, workers=3)
    assert r.status == 0 and r.feasible
    for name in ("history.csv", "best.txt", "summary.txt", "journal", "plan.toml",
                 "validate-best/results.csv", "validate-tune/results.csv"):
        with open(os.path.join(cli_out, name)) as a, open(os.path.join(py_out, name)) as b:
            assert b.read().replace(py_out, "FOLDER") == a.read().replace(cli_out, "FOLDER"), name
    # The best gains are best.txt's, as doubles; the start is tune's.
    header, rows = read_csv(os.path.join(cli_out, "history.csv"))
    best = rows[r.best_evaluation]
    assert r.gains == {"kp_vel": float(best[1]), "ki_vel": float(best[2])}
    assert r.tune_gains["kp_vel"] == float(rows[0][1])
    assert r.folder == py_out
    # history is history.csv, column for column.
    assert r.history.columns == header
    assert len(r.history) == len(rows)
    for j, name in enumerate(header):
        fields = [row[j] for row in rows]
        if name == "feasible":
            assert list(r.history[name]) == [f == "yes" for f in fields]
        elif name == "worst_requirement":
            assert list(r.history[name]) == fields
        else:
            assert np.array_equal(bits(r.history[name]), bits([number(f) for f in fields])), name
    assert r.validation == {"samples": 500, "tune_passed": 0, "best_passed":
                            r.validation["best_passed"]}
    assert r.validation["best_passed"] >= 450
    assert r.summary.startswith("scenario       velocity")


@pytest.mark.parametrize("kwargs, args", [
    ({"objective": "fault"}, ["--objective", "fault"]),
    ({"robust": "p0"}, ["--robust", "p0"]),
    ({"gains": "kp_vel=2:1"}, ["--gain", "kp_vel=2:1"]),
    ({"validate_samples": 100}, ["--validate-samples", "100"]),
    ({"set": {"kp_vel": 0.1}, "gains": ["kp_vel"]}, ["--set", "kp_vel=0.1", "--gain", "kp_vel"]),
])
def test_a_bad_problem_is_a_value_error_with_the_programs_message(sim, out_dir, kwargs, args):
    status, message = cli_error("optimize", "--scenario", "velocity", "--out", out_dir, *args)
    assert status == 2
    with pytest.raises(ValueError) as e:
        sim.optimize("velocity", out=out_dir, **kwargs)
    assert str(e.value) == message
