#!/usr/bin/env bash
# Filters a synthetic scene and prints one line per run: size, parameters,
# threads, megapixels per second, peak resident memory, the work done
# (patch comparisons, weighted terms) and nanoseconds per term.
#
#   bench/run_scene.sh [--rows R] [--cols C] [--looks L] [--seed S]
#                      [--params "ENL T h KerR Windowsize Patchsize"]
#                      [--threads "1 15"] [--reference] [--build DIR] [--scene FILE]
#
# Defaults: a 1024 x 1024 one-look scene, the long-standing example parameters
# "1 0.45 1.5 1 11 5", thread counts 1 and all cores, the build in ./build.
# --reference adds a run of the single-threaded whole-image stages (the same
# work: its comparisons and terms are those of the parallel runs). --scene
# filters an existing 8-bit BMP instead of making one.
#
# Megapixels per second and ns per term are measured over the filtering
# (floor and stages, as --stats reports it); wall_s is the whole run with
# reading and writing. --stats also counts the comparisons and terms, which
# costs the growth a few per cent that runs without it do not pay. peak_rss is the process's maximum resident set, and
# bound says whether it is within 40 bytes per pixel plus 1 GiB.
set -euo pipefail

rows=1024
cols=1024
looks=1
seed=1
params="1 0.45 1.5 1 11 5"
threads="1 $(nproc)"
reference=0
build=build
scene=""

while [ $# -gt 0 ]; do
    case "$1" in
        --rows) rows="$2"; shift 2 ;;
        --cols) cols="$2"; shift 2 ;;
        --looks) looks="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        --params) params="$2"; shift 2 ;;
        --threads) threads="$2"; shift 2 ;;
        --reference) reference=1; shift ;;
        --build) build="$2"; shift 2 ;;
        --scene) scene="$2"; shift 2 ;;
        -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run_scene.sh: unknown argument $1" >&2; exit 1 ;;
    esac
done

tool="$build/despeckle"
maker="$build/tools/make-scene"
[ -x "$tool" ] || { echo "run_scene.sh: $tool is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/despeckle-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -z "$scene" ]; then
    [ -x "$maker" ] || { echo "run_scene.sh: $maker is not built" >&2; exit 1; }
    "$maker" --rows "$rows" --cols "$cols" --looks "$looks" --seed "$seed" \
        --out "$work/scene.bmp" >/dev/null
else
    cp "$scene" "$work/scene.bmp"
    read -r cols rows <<<"$(od -An -t d4 -j 18 -N 8 "$scene")"
    rows=${rows#-}  # a top-down BMP stores a negative height
fi

read -r enl t h kerr window patch <<<"$params"
pixels=$((rows * cols))

# Prints the value of key=value in a stats line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

comparisons="-"
terms="-"
run() {
    local label="$1"
    shift
    local start end line seconds peak wall
    start=$(date +%s.%N)
    "$tool" --stats "$@" "$work/scene.bmp" "$enl" "$t" "$h" "$kerr" "$window" "$patch" 1 \
        >"$work/out.txt" 2>"$work/err.txt"
    end=$(date +%s.%N)
    line=$(grep '^despeckle stats:' "$work/err.txt")
    seconds=$(field seconds "$line")
    peak=$(field peak_rss_kib "$line")
    if [ "$label" != reference ]; then
        comparisons=$(field comparisons "$line")
        terms=$(field terms "$line")
    fi
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
    awk -v size="${rows}x${cols}" -v params="$enl,$t,$h,$kerr,$window,$patch" \
        -v label="$label" -v px="$pixels" -v s="$seconds" -v wall="$wall" -v kib="$peak" \
        -v cmp="$comparisons" -v terms="$terms" 'BEGIN {
            mib = kib / 1024
            bound = (kib * 1024 <= 40 * px + 1073741824) ? "yes" : "no"
            nspt = (terms == "-" || terms == 0) ? "-" : sprintf("%.2f", s * 1e9 / terms)
            printf "size=%s params=%s threads=%s mpx_per_s=%.4f seconds=%.3f wall_s=%s " \
                   "peak_rss_mib=%.1f bytes_per_px=%.1f bound=%s comparisons=%s terms=%s " \
                   "ns_per_term=%s\n",
                   size, params, label, px / 1e6 / s, s, wall, mib, kib * 1024 / px, bound,
                   cmp, terms, nspt
        }'
}

for n in $threads; do
    run "$n" --threads "$n"
done
if [ "$reference" -eq 1 ]; then
    run reference --reference
fi
