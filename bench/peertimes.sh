# shellcheck shell=bash disable=SC2034,SC2154
# Sourced by bench scripts that time whole commands against a peer tool.
# Needs $work (a scratch directory), $bench (the script's name) and $keep
# (set to 1 to keep $work).
#
# timed <name> <shell command>: runs the command under /usr/bin/time, keeps
# "wall user sys KiB" in $work/<name>.time and its standard error in
# $work/<name>.log; a run that fails goes into failed[] (as $work/<name>)
# and keeps no .time.
failed=()
timed() {
    local name=$1
    if ! /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" \
        bash -o pipefail -c "$2" 2>"$work/$name.log"; then
        failed+=("$work/$name")
        rm -f "$work/$name.time"
    fi
}

# peer_table [-i] <base> <names...>: per run wall and CPU seconds, cores in
# use, peak memory and the wall-time ratio run / base (with -i, base / run).
peer_table() {
    local invert=0
    if [ "$1" = -i ]; then invert=1; shift; fi
    python3 - "$work" "$invert" "$@" <<'PY'
import os, sys
work, invert, base_name, names = sys.argv[1], sys.argv[2] == "1", sys.argv[3], sys.argv[4:]
def timing(name):
    path = os.path.join(work, name + ".time")
    if not os.path.exists(path):
        return None
    wall, user, sys_, kib = open(path).read().split()[-4:]
    return float(wall), float(user) + float(sys_), int(kib)
base = timing(base_name)
width = max(len(n) for n in names + ["run"]) + 2
label = (base_name + "/this") if invert else ("vs " + base_name)
print("%-*s %8s %8s %6s %12s %14s" % (width, "run", "wall s", "CPU s", "cores", "peak RSS MB", label))
for name in names:
    t = timing(name)
    if t is None:
        print("%-*s failed" % (width, name))
        continue
    wall, cpu, kib = t
    ratio = "-"
    if base and base[0] > 0 and wall > 0:
        ratio = "%.3f" % ((base[0] / wall) if invert else (wall / base[0]))
    cores = "%.1f" % (cpu / wall) if wall > 0 else "-"
    print("%-*s %8.2f %8.2f %6s %12d %14s" % (width, name, wall, cpu, cores, kib // 1024, ratio))
PY
}

# end_failed: the logs of failed runs named, $work kept, status 1.
end_failed() {
    [ ${#failed[@]} -gt 0 ] || return 0
    keep=1
    local run
    for run in "${failed[@]}"; do echo "$bench: ${run##*/} failed, see $run.log" >&2; done
    exit 1
}
