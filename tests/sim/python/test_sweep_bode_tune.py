"""A sweep, a frequency response and a tuning from Python are ostrel-sim's:
results.csv, bode.csv and the printed gains, bit for bit."""

import contextlib
import io
import math
import os
import re

import numpy as np
import pytest

import ostrel
from conftest import bits, read_csv, run_cli


def number(text):
    return math.nan if text == "n/a" else float(text)


def assert_table_is_csv(table, path,
                        text_columns=("status", "pass", "reason", "limits", "plant_limits")):
    header, rows = read_csv(path)
    assert table.columns == header
    assert len(table) == len(rows)
    for j, name in enumerate(header):
        got = table[name]
        fields = [row[j] for row in rows]
        if name in text_columns:
            if got.dtype == bool:
                expected = [f in ("pass", "1") for f in fields]
            else:
                expected = fields
            assert list(got) == expected, name
        elif name in ("valid", "plant_valid"):
            assert list(got) == [f == "1" for f in fields]
        else:
            assert np.array_equal(bits(got), bits([number(f) for f in fields])), name


def test_a_3x3_sweep_is_the_programs_results_csv(sim, out_dir):
    cli_out = os.path.join(out_dir, "cli")
    run_cli("sweep", "--vary", "kp_vel=0.02:0.2:3", "--vary", "plant.J_kgm2=1e-5:8e-5:3:log",
            "--require", "overshoot_pct<=10", "--t-end", "0.2", "--quiet", "--no-plots",
            "--out", cli_out)
    py_out = os.path.join(out_dir, "py")
    t = sim.sweep(vary={"kp_vel": "0.02:0.2:3", "plant.J_kgm2": "1e-5:8e-5:3:log"},
                  require=["overshoot_pct<=10"], t_end=0.2, out=py_out, plots=False)
    assert_table_is_csv(t, os.path.join(cli_out, "results.csv"))
    # out= writes the folder as the program does.
    for name in ("results.csv", "plan.toml", "summary.txt"):
        with open(os.path.join(cli_out, name)) as a, open(os.path.join(py_out, name)) as b:
            expected = a.read().replace(cli_out, "FOLDER")
            assert b.read().replace(py_out, "FOLDER") == expected, name
    assert t.folder == py_out
    assert len(t) == 9 and set(t["status"]) <= {"ok", "tripped"}
    # Without out=, the same table from a private folder that is gone after.
    # The grid's values as a list: the very doubles of LO:HI:N.
    kp = list(dict.fromkeys(t["kp_vel"].tolist()))
    again = sim.sweep(vary={"kp_vel": kp, "plant.J_kgm2": "1e-5:8e-5:3:log"},
                      require="overshoot_pct<=10", t_end=0.2, workers=2)
    assert again.folder is None
    for name in t.columns:
        if t[name].dtype == np.float64:
            assert np.array_equal(bits(t[name]), bits(again[name])), name
        else:
            assert list(t[name]) == list(again[name]), name


def test_a_monte_carlo_sweep_is_the_programs(sim, out_dir):
    cli_out = os.path.join(out_dir, "cli")
    run_cli("sweep", "--random", "plant.J_kgm2=tol:2e-5:50", "--random",
            "plant.flux_wb=normal:0.0085:0.000425", "--samples", "6", "--seed", "7",
            "--t-end", "0.1", "--quiet", "--no-plots", "--out", cli_out)
    t = sim.sweep(random={"plant.J_kgm2": ("tol", 2e-5, 50),
                          "plant.flux_wb": "normal:0.0085:0.000425"},
                  samples=6, seed=7, t_end=0.1)
    assert_table_is_csv(t, os.path.join(cli_out, "results.csv"))


def test_a_sweep_prints_through_sys_stdout_and_only_when_asked(sim, out_dir, capfd):
    cli_out = os.path.join(out_dir, "cli")
    _, printed, _ = run_cli("sweep", "--vary", "kp_vel=0.02:0.2:2", "--t-end", "0.05",
                            "--quiet", "--no-plots", "--out", cli_out)
    py_out = os.path.join(out_dir, "py")
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        t = sim.sweep(vary={"kp_vel": "0.02:0.2:2"}, t_end=0.05, out=py_out, plots=False,
                      quiet=False)
    # quiet=False: what the program prints, all of it through sys.stdout and
    # none past it onto the process's own stdout.
    assert redirected.getvalue().replace(py_out, "FOLDER") == printed.replace(cli_out, "FOLDER")
    assert capfd.readouterr().out == ""
    # Without a folder of one's own, the summary alone: the private folder is gone.
    with contextlib.redirect_stdout(redirected := io.StringIO()):
        again = sim.sweep(vary={"kp_vel": "0.02:0.2:2"}, t_end=0.05, quiet=False)
    assert redirected.getvalue() == again.summary == t.summary
    assert capfd.readouterr().out == ""
    # quiet (the default): nothing printed anywhere; the summary is the table's.
    quiet = sim.sweep(vary={"kp_vel": "0.02:0.2:2"}, t_end=0.05)
    assert capfd.readouterr() == ("", "")
    assert quiet.summary == t.summary


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(vary={"kp_vell": [1, 2]}), "unknown signal 'kp_vell'; did you mean 'kp_vel'?"),
        (dict(vary={"kp_vel": "1:2:0"}), None),
        (dict(random={"plant.J_kgm2": "tol:2e-5:50"}), None),
        (dict(require=["overshot_pct<=10"], vary={"kp_vel": [1]}), None),
        (dict(workers=0, vary={"kp_vel": [1]}),
         "--workers must be a whole number from 1 to 1024, got '0'"),
    ],
    ids=["unknown-name", "no-points", "random-without-samples", "unknown-metric", "no-workers"],
)
def test_a_bad_plan_is_a_value_error_with_the_programs_message(sim, out_dir, kwargs, message):
    args = []
    for name, v in (kwargs.get("vary") or {}).items():
        args += ["--vary", f"{name}=" + (v if isinstance(v, str) else ",".join(map(str, v)))]
    for name, v in (kwargs.get("random") or {}).items():
        args += ["--random", f"{name}={v}"]
    for r in kwargs.get("require") or []:
        args += ["--require", r]
    if "workers" in kwargs:
        args += ["--workers", str(kwargs["workers"])]
    status, _, err = run_cli("sweep", *args, "--out", out_dir, check=False)
    assert status == 2
    expected = err.strip().splitlines()[-1].removeprefix("ostrel-sim: ")
    if message is not None:
        assert expected == message
    with pytest.raises(ValueError) as e:
        sim.sweep(**kwargs)
    assert str(e.value) == expected


@pytest.mark.parametrize(
    "kwargs, args",
    [
        (dict(loop="current", points=8), ["--loop", "current", "--points", "8"]),
        (dict(loop="speed", f_min=2, f_max=200, points=6, set={"kp_vel": 0.05}),
         ["--loop", "speed", "--f-min", "2", "--f-max", "200", "--points", "6",
          "--set", "kp_vel=0.05"]),
        (dict(loop="position", amplitude=0.01, points=5),
         ["--loop", "position", "--amplitude", "0.01", "--points", "5"]),
    ],
    ids=["current", "speed", "position"],
)
def test_a_bode_is_the_programs_bode_csv(sim, out_dir, kwargs, args):
    run_cli("bode", *args, "--out", out_dir)
    b = sim.bode(**kwargs)
    assert_table_is_csv(b.points, os.path.join(out_dir, "bode.csv"))
    with open(os.path.join(out_dir, "summary.txt")) as f:
        assert b.summary == f.read()
    # T and L at each point: L = T / (1 - T).
    assert np.allclose(20 * np.log10(np.abs(b.T)), b.points["magnitude_db"], rtol=0, atol=1e-9)
    assert np.allclose(b.L, b.T / (1 - b.T))
    bw = b.figures["bandwidth_hz"]
    assert bw is None or any(f"{bw:.{d}f} Hz" in b.summary for d in (1, 2, 3))


def test_bode_refuses_what_the_program_refuses(sim):
    for kwargs, args in [
        (dict(loop="banana"), ["--loop", "banana"]),
        (dict(f_min=0), ["--f-min", "0"]),
        (dict(f_max=6000), ["--f-max", "6000"]),
        (dict(points=1), ["--points", "1"]),
        (dict(set={"ctrl_mode": 1}), ["--set", "ctrl_mode=1"]),
        (dict(set={"kp_vell": 1}), ["--set", "kp_vell=1"]),
    ]:
        status, _, err = run_cli("bode", *args, check=False)
        assert status == 2
        expected = err.strip().splitlines()[-1].removeprefix("ostrel-sim: ")
        with pytest.raises(ValueError) as e:
            sim.bode(**kwargs)
        if kwargs.get("loop") == "banana":
            assert str(e.value).startswith("--loop: banana not in")
        else:
            assert str(e.value) == expected


def printed_gains(stdout):
    line = re.search(r"^  (--set .*)$", stdout, re.M).group(1)
    return {k: float(v) for k, v in re.findall(r"--set (\w+)=(\S+)", line)}


def test_tune_gives_the_programs_printed_gains():
    _, stdout, _ = run_cli("tune", "--current-bw", "800", "--speed-bw", "60",
                           "--position-bw", "15", "--set", "plant.J_kgm2=4e-5")
    g = ostrel.tune(current_bw=800, speed_bw=60, position_bw=15, set={"plant.J_kgm2": 4e-5})
    expected = printed_gains(stdout)
    assert list(g.gains) == list(expected)
    assert bits(list(g.gains.values())).tolist() == bits(list(expected.values())).tolist()
    assert f"phase margin {g.design['current']['phase_margin_deg']:.1f} deg" in stdout
    assert g.verify == {}
    status, _, err = run_cli("tune", "--speed-bw", "nan", check=False)
    with pytest.raises(ValueError) as e:
        ostrel.tune(speed_bw=math.nan)
    assert str(e.value) == err.strip().removeprefix("ostrel-sim: ")


def test_tune_verified_is_the_programs_measurement(sim, out_dir):
    _, stdout, _ = run_cli("tune", "--verify", "--workers", "4", "--out", out_dir)
    g = sim.tune()
    assert bits(list(g.gains.values())).tolist() == bits(
        list(printed_gains(stdout).values())).tolist()
    assert list(g.verify) == ["current", "speed", "position"]
    for loop, b in g.verify.items():
        assert_table_is_csv(b.points, os.path.join(out_dir, loop, "bode.csv"))
        pm = b.figures["phase_margin_deg"]
        assert re.search(rf"{loop} .* {pm:.1f} deg", stdout), loop
