#!/usr/bin/env bash
# Times despeckle and two of OTB's filters, as yardsticks, on the same float32
# GeoTIFF and the same cores, whole processes from start to exit.
#
#   bench/side_by_side.sh [--side S] [--cores N] [--repeats K] [--build DIR]
#                         [--baseline BIN] [--keep DIR]
#
# The scene is make-scene's one-look scene of S x S pixels (default 2048) as
# a float32 GeoTIFF. Each of the K rounds (default 5) runs, back to back, all
# pinned to cores 0..N-1 (taskset; default all cores) with N threads each:
#   preset     despeckle --looks 1 (the recommended one-look setting)
#   classic    despeckle --looks 1 with the overrides of the classic setting
#              1 0.45 1.5 1 21 5 (Windowsize 21, Patchsize 5) and no region
#              completion (--min-region 1), scatterer class (--false-alarm 0) or
#              aggregation (--aggregate 0), as the classic form filters
#   fastnlm    otbcli_FastNLMeans with a 5 x 5 patch and a 21 x 21 search
#              window (-patchradius 2 -searchradius 10), the same patch and
#              window as classic
#   lee        otbcli_Despeckle -filter lee, radius 5, one look
#   baseline   with --baseline: another despeckle binary on the preset, to
#              compare two builds in one run
# Every result is a float32 GeoTIFF. Then it prints the median wall time of
# each and the ratios classic / fastnlm, preset / lee, preset / classic (and
# preset / baseline). OTB's threads are set through
# ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS; its memory is its default (-ram 256).
# OTB is only run, never linked (Debian's otb-bin).
set -euo pipefail

side=2048
cores=$(nproc)
repeats=5
build=build
baseline=""
keep=""

while [ $# -gt 0 ]; do
    case "$1" in
        --side) side="$2"; shift 2 ;;
        --cores) cores="$2"; shift 2 ;;
        --repeats) repeats="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --baseline) baseline="$2"; shift 2 ;;
        --keep) keep="$2"; shift 2 ;;
        -h|--help) sed -n "2,$(grep -n "^set -euo" "$0" | cut -d: -f1)p" "$0" | sed "$ d" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "side_by_side.sh: unknown argument $1" >&2; exit 1 ;;
    esac
done

tool="$build/despeckle"
maker="$build/tools/make-scene"
for program in "$tool" "$maker" ${baseline:+"$baseline"}; do
    [ -x "$program" ] || { echo "side_by_side.sh: $program is not built" >&2; exit 1; }
done
for program in otbcli_FastNLMeans otbcli_Despeckle taskset; do
    command -v "$program" >/dev/null ||
        { echo "side_by_side.sh: $program is not installed (Debian: otb-bin, util-linux)" >&2; exit 1; }
done
[ "$cores" -ge 1 ] && [ "$cores" -le "$(nproc)" ] ||
    { echo "side_by_side.sh: --cores must be 1 to $(nproc)" >&2; exit 1; }

if [ -n "$keep" ]; then
    work="$keep"
    mkdir -p "$work"
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/despeckle-side-XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi

"$maker" --rows "$side" --cols "$side" --looks 1 --tif "$work/scene.tif" >/dev/null

pin=(taskset -c "0-$((cores - 1))")
export ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS="$cores"

# Wall seconds of one command.
timed() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

run() {
    case "$1" in
        preset) timed "${pin[@]}" "$tool" --looks 1 --threads "$cores" "$work/scene.tif" \
                    -o "$work/preset.tif" ;;
        classic) timed "${pin[@]}" "$tool" --looks 1 --enl 1 --threshold 0.45 --bandwidth 1.5 \
                     --kernel-radius 1 --window 21 --patch 5 --min-region 1 --false-alarm 0 \
                     --aggregate 0 --threads "$cores" \
                     "$work/scene.tif" -o "$work/classic.tif" ;;
        fastnlm) timed "${pin[@]}" otbcli_FastNLMeans -in "$work/scene.tif" \
                     -out "$work/fastnlm.tif" float -patchradius 2 -searchradius 10 ;;
        lee) timed "${pin[@]}" otbcli_Despeckle -in "$work/scene.tif" -out "$work/lee.tif" float \
                 -filter lee -filter.lee.rad 5 -filter.lee.nblooks 1 ;;
        baseline) timed "${pin[@]}" "$baseline" --looks 1 --threads "$cores" "$work/scene.tif" \
                      -o "$work/baseline.tif" ;;
    esac
}

names=(preset classic fastnlm lee)
[ -n "$baseline" ] && names+=(baseline)
echo "scene=${side}x${side} float32 GeoTIFF, cores=$cores, repeats=$repeats"
results="$work/results.txt"
: >"$results"
for ((round = 1; round <= repeats; ++round)); do
    line="round=$round"
    for name in "${names[@]}"; do line="$line $name=$(run "$name")"; done
    echo "$line" | tee -a "$results"
done

median() {
    sed -n "s/.* $1=\([0-9.]*\).*/\1/p" "$results" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
line="median"
for name in "${names[@]}"; do line="$line ${name}_s=$(median "$name")"; done
echo "$line"
awk -v p="$(median preset)" -v c="$(median classic)" -v f="$(median fastnlm)" \
    -v l="$(median lee)" -v b="${baseline:+$(median baseline)}" 'BEGIN {
    printf "ratios classic/fastnlm=%.2f preset/lee=%.2f preset/classic=%.2f", c / f, p / l, p / c
    if (b != "") printf " preset/baseline=%.2f", p / b
    printf "\n"
}'
