#!/usr/bin/env bash
# run.mat as MATLAB's users open it: GNU Octave's load() and Python's h5py
# each read every column of a run's MAT-file and find it equal, bit for bit,
# to the run.csv of the same run (mat_check.m, mat_check.py).
# Usage: mat_readers.sh OSTREL-SIM OCTAVE-CLI PYTHON3 WORK-DIR
set -euo pipefail
sim=$1 octave=$2 python=$3 dir=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$dir"
mkdir -p "$dir"
# A trip and its aftermath, every third period and the last: steps, held
# inputs, parameters and a latched fault among the columns. Then a run long
# enough that its columns are appended many blocks at a time, around the
# writer's ring and back (40001 rows; the ring holds 32768).
check() {
    local name=$1 every=$2
    shift 2
    local args=("$@" --trace-every "$every")
    "$sim" "${args[@]}" --out "$dir/$name-csv" > /dev/null
    "$sim" "${args[@]}" --trace mat --out "$dir/$name-mat" > /dev/null
    local scenario=${args[1]}
    "$octave" --no-gui --quiet --norc "$here/mat_check.m" "$dir/$name-mat/run.mat" \
        "$dir/$name-csv/run.csv" "$scenario" "$every"
    "$python" "$here/mat_check.py" "$dir/$name-mat/run.mat" "$dir/$name-csv/run.csv" \
        "$scenario" "$every"
}
check trip 3 --scenario fault --t-end 0.2
check long 1 --scenario velocity --t-end 4
