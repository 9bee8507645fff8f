#!/usr/bin/env bash
# Measures how the filtering scales with threads, and how far this machine
# itself lets work of this kind scale.
#
#   bench/scaling.sh [--rows R] [--cols C] [--looks L] [--seed S]
#                    [--params "ENL T h KerR Windowsize Patchsize"]
#                    [--threads N] [--repeats K] [--build DIR]
#
# Each of the K rounds (default 5) runs, back to back:
#   one     the scene on --threads 1;
#   team    the scene on --threads N (default: all cores);
#   apart   N independent --threads 1 processes at once, each on a strip of
#           R/N rows of the same width (scenes of other seeds): no shared
#           memory and no synchronisation between them.
# and prints, per round:
#   speedup      one's time / team's time;
#   team_cpu     the team's processor time per pixel over one's;
#   apart_cpu    the same for the apart processes;
#   ceiling      N / apart_cpu: the speedup that N fully busy threads would
#                reach if they cost what independent processes cost.
# then the medians. When team_cpu is close to apart_cpu, the team loses
# nothing to its own coordination: what lies between the speedup and N is the
# machine's (processors that share physical cores, caches or memory).
#
# Times are the filtering time that --stats reports (floor and stages).
set -euo pipefail

rows=2048
cols=2048
looks=1
seed=1
params="1 0.45 1.5 1 11 5"
threads=$(nproc)
repeats=5
build=build

while [ $# -gt 0 ]; do
    case "$1" in
        --rows) rows="$2"; shift 2 ;;
        --cols) cols="$2"; shift 2 ;;
        --looks) looks="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        --params) params="$2"; shift 2 ;;
        --threads) threads="$2"; shift 2 ;;
        --repeats) repeats="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        -h|--help) sed -n "2,$(grep -n "^set -euo" "$0" | cut -d: -f1)p" "$0" | sed "$ d" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "scaling.sh: unknown argument $1" >&2; exit 1 ;;
    esac
done

tool="$build/despeckle"
maker="$build/tools/make-scene"
for program in "$tool" "$maker"; do
    [ -x "$program" ] || { echo "scaling.sh: $program is not built" >&2; exit 1; }
done
strip=$((rows / threads))
[ "$strip" -ge 1 ] || { echo "scaling.sh: fewer rows than threads" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/despeckle-scaling-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$maker" --rows "$rows" --cols "$cols" --looks "$looks" --seed "$seed" \
    --out "$work/scene.bmp" >/dev/null
# The strips are scenes of their own (other seeds), each in its own
# directory so that the runs do not share a run directory.
for ((k = 0; k < threads; ++k)); do
    mkdir "$work/strip$k"
    "$maker" --rows "$strip" --cols "$cols" --looks "$looks" --seed "$((seed + 1 + k))" \
        --out "$work/strip$k/scene.bmp" >/dev/null
done

read -r enl t h kerr window patch <<<"$params"

# "seconds cpu_seconds" of one run: filter <image> <options...>
filter() {
    local image="$1"
    shift
    "$tool" --stats "$@" "$image" "$enl" "$t" "$h" "$kerr" "$window" "$patch" 1 2>&1 >/dev/null |
        sed -n 's/^despeckle stats:.* seconds=\([0-9.]*\) .* cpu_seconds=\([0-9.]*\) .*/\1 \2/p'
}

echo "scene=${rows}x${cols} params=${params// /,} threads=$threads strips=${strip}x${cols}"
results="$work/results.txt"
: >"$results"
for ((round = 1; round <= repeats; ++round)); do
    one=$(filter "$work/scene.bmp" --threads 1)
    team=$(filter "$work/scene.bmp" --threads "$threads")
    for ((k = 0; k < threads; ++k)); do
        filter "$work/strip$k/scene.bmp" --threads 1 >"$work/strip$k/seconds" &
    done
    wait
    apart=$(cat "$work"/strip*/seconds | awk '{ cpu += $2 } END { print cpu }')
    awk -v round="$round" -v one="$one" -v team="$team" -v apart="$apart" -v n="$threads" \
        -v rows="$rows" -v strip="$strip" 'BEGIN {
            split(one, o, " ")
            split(team, t, " ")
            teamCpu = t[2] / o[2]
            apartCpu = (apart / (n * strip)) / (o[2] / rows)
            printf "round=%d one_s=%.3f team_s=%.3f speedup=%.2f team_cpu=%.3f " \
                   "apart_cpu=%.3f ceiling=%.2f\n",
                   round, o[1], t[1], o[1] / t[1], teamCpu, apartCpu, n / apartCpu
        }' | tee -a "$results"
done

median() {
    sed -n "s/.* $1=\([0-9.]*\).*/\1/p" "$results" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
awk -v s="$(median speedup)" -v tc="$(median team_cpu)" -v ac="$(median apart_cpu)" \
    -v c="$(median ceiling)" -v n="$threads" 'BEGIN {
    printf "median speedup=%.2f team_cpu=%.3f apart_cpu=%.3f ceiling=%.2f " \
           "speedup/threads=%.2f speedup/ceiling=%.2f\n", s, tc, ac, c, s / n, s / c
}'
