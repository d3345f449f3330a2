# The outputs the browser tests open: each kind of report the program writes.
#   cmake -DSIM=<ostrel-sim> -DOUT=<folder> -P report_outputs.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})

function(sim name)
    execute_process(COMMAND ${SIM} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    # A sweep with failing cases answers 8, a frequency response cut short
    # by a limit 7 (incomplete) and one of an unstable drive 9; that is
    # their result.
    if(NOT (status EQUAL 0 OR (status EQUAL 8 AND "${ARGV1}" STREQUAL "sweep") OR
            ((status EQUAL 7 OR status EQUAL 9) AND "${ARGV1}" STREQUAL "bode")))
        message(FATAL_ERROR "${name}: ostrel-sim ${ARGN}: status ${status}\n${out}\n${err}")
    endif()
    if(NOT out MATCHES "report\\.html")
        message(FATAL_ERROR "${name}: the listing names no report.html:\n${out}")
    endif()
endfunction()

sim(position --out ${OUT}/position)
sim(fault --scenario fault --out ${OUT}/fault)
# 15 s: more periods than the report keeps, so it keeps each bucket's extremes.
sim(long --scenario velocity --t-end 15 --out ${OUT}/long)
# A grid with one failing case whose traces are kept, and a Monte-Carlo run.
sim(grid sweep --vary kp_vel=0.02:0.2:10 --vary plant.J_kgm2=1e-5:8e-5:6:log
    --require overshoot_pct<=10 --keep-failed --workers 3 --quiet --out ${OUT}/grid)
sim(monte-carlo sweep --random plant.J_kgm2=tol:2e-5:50 --random plant.Rs_ohm=tol:0.11:20
    --random plant.flux_wb=normal:0.0085:0.000425 --samples 200 --seed 7
    --require settling_time_s<=0.125 --keep-failed --workers 3 --quiet --out ${OUT}/monte-carlo)
# A frequency response with invalid points (the voltage limit acts at 24 A),
# one more of them at the plant's input than in the setpoint run.
sim(bode-saturated bode --loop current --amplitude 24 --workers 3 --out ${OUT}/bode-current)
# The speed loop with the observer on: its loop at the error is not T/(1-T).
sim(bode-observer bode --loop speed --set use_observer=1 --workers 3 --out ${OUT}/bode-observer)
# Unstable drives: the d axis of these current gains grows while the q axis
# measures clean; a speed loop of 0.1 deg margin oscillates, and its points
# alone would give margins below zero.
sim(bode-unstable bode --loop current --set kp_cur=2.3097 --set ki_cur=1887.96 --workers 3
    --out ${OUT}/bode-unstable)
sim(bode-unstable-speed bode --loop speed --f-min 2.5 --f-max 1000 --amplitude 1
    --set kp_cur=0.3602903749723765 --set ki_cur=294.5035848252435
    --set kp_vel=0.002928246202471015 --set ki_vel=9.147012022562523 --workers 3
    --out ${OUT}/bode-unstable-speed)
sim(tune tune --verify --workers 3 --out ${OUT}/tune)
# An optimization, its search and its validation.
sim(optimize optimize --scenario velocity --t-end 0.1 --random plant.J_kgm2=tol:2e-5:50
    --samples 8 --require overshoot_pct<=10 --require phase_margin_deg>=45 --gain kp_vel
    --gain ki_vel --max-evals 12 --margin-points 8 --workers 3 --quiet --out ${OUT}/optimize)
