# Sourced by bench scripts that time whole commands. Needs $work (a scratch
# directory) and $bench (the script's name, for messages).
#
# timed <label> <command...>: runs the command under /usr/bin/time -v, keeps
# wall seconds and peak RSS (MB) in wall[label] and rss[label].
declare -A wall rss
timed() {
    local label=$1
    shift
    /usr/bin/time -v -o "$work/time.$label" "$@" >"$work/log.$label" 2>&1 ||
        { echo "$bench: $label failed:" >&2; tail -5 "$work/log.$label" >&2; exit 1; }
    wall[$label]=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' \
        "$work/time.$label")
    rss[$label]=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$work/time.$label")
}
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
