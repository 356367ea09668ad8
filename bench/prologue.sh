# shellcheck shell=bash disable=SC2034,SC2154
# Sourced by bench scripts that time the release driver; they set $build
# (the build directory) and $bench (the script's name) first.
#
# bench_setup [tool...]: exits 1 naming what is missing (the driver of
# $build, /usr/bin/time, each tool on the PATH); sets $driver to the
# driver's absolute path, $work to a new scratch directory, removed at exit
# unless $keep is 1 (also when a script points $work elsewhere meanwhile),
# and $keep to 0.
bench_setup() {
    driver=$build/src/main/driver
    [ -x "$driver" ] || { echo "$bench: build $driver first (a release build)" >&2; exit 1; }
    [ -x /usr/bin/time ] || { echo "$bench: /usr/bin/time (package time) is missing" >&2; exit 1; }
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (scripts/setup)" >&2; exit 1; }
    done
    driver=$(realpath "$driver")
    work=$(mktemp -d "${TMPDIR:-/tmp}/${bench%.sh}-bench.XXXXXX")
    scratch=$work
    keep=0
    trap '[ "$keep" = 1 ] || rm -rf "$scratch"' EXIT
}

# pysam_python: sets $python to an interpreter that has pysam (the
# system's when the first python3 on the PATH lacks it).
pysam_python() {
    python=python3
    python3 -c "import pysam" 2>/dev/null || python=/usr/bin/python3
}

# somatic_pair [genome]: the shared tumour/normal data set's bench pair of
# that genome (random, the default, or repeats: make_somatic_data.py
# --genome) in $data (under $work when $data is empty; an existing one is
# kept), made with $threads threads, and its read counts; $data becomes an
# absolute path.
somatic_pair() {
    local genome=${1:-random}
    [ -n "$data" ] || data=$work/data-$genome
    data=$(realpath -m "$data")
    python3 tests/support/somatic/make_somatic_data.py --bench --genome "$genome" --if-missing \
        --threads "$threads" "$data"
    printf "data: %s, tumour %d and normal %d reads\n" "$data" \
        "$(samtools view -c -F 0x900 "$data/tumor.bam")" "$(samtools view -c -F 0x900 "$data/normal.bam")"
}
