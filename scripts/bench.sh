#!/usr/bin/env bash
# Runs the CRDT benchmarks of our engine (bench/crdt_*_bench.cpp, release build) and the same
# workloads on the reference implementation (bench/reference/crdt_*.mjs, Node) on this machine,
# and prints each workload's time for both and the ratio (reference time / our time; above 1
# means we are faster). Other figures a workload reports (round trips, messages) follow.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

[ -d node_modules/@automerge/automerge ] || npm ci --no-audit --no-fund
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
mapfile -t programs < <(cd bench && ls crdt_*_bench.cpp | sed 's/\.cpp$//')
if ! { cmake --preset release && cmake --build --preset release --target "${programs[@]}"; } >"$results/build.log" 2>&1; then
  cat "$results/build.log"
  exit 1
fi
# Peak memory (maximum resident set) of each whole run, program or script, is noted as well.
for program in "${programs[@]}"; do
  /usr/bin/time -f "%M" -o "$results/peak-ours-$program" \
    "build/release/bench/$program" --benchmark_format=json >"$results/ours-$program.json" 2>/dev/null
done
for script in bench/reference/crdt_*.mjs; do
  name=$(basename "$script" .mjs)
  /usr/bin/time -f "%M" -o "$results/peak-reference-$name" node "$script" >"$results/reference-$name.json"
done

python3 - "$results" <<'PY'
import glob, json, re, sys
results = sys.argv[1]
ours, counters, reference = {}, {}, {}
for path in sorted(glob.glob(f"{results}/ours-*.json")):
    for bench in json.load(open(path))["benchmarks"]:
        name = re.sub(r"/.*", "", bench["name"])
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench["time_unit"]]
        ours[name] = bench["real_time"] * scale
        for key, value in bench.items():
            if key not in ("name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                           "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                           "per_family_instance_index", "aggregate_name", "aggregate_unit"):
                counters[f"{name}.{key}"] = value
for path in sorted(glob.glob(f"{results}/reference-*.json")):
    reference.update(json.load(open(path)))

print(f"{'workload':<28}{'ours (ms)':>12}{'reference (ms)':>16}{'ratio':>8}")
# Only workloads written for both sides are compared (micro-benchmarks have no counterpart).
compared = sorted(name for name in ours if name in reference)
for name in compared:
    mine, theirs = ours[name], reference.get(name)
    ratio = f"{theirs / mine:.1f}x" if theirs else "-"
    print(f"{name:<28}{mine:>12.1f}{(theirs if theirs is not None else float('nan')):>16.1f}{ratio:>8}")
workload = lambda key: "_".join(key.split(".")[0].split("_")[:1])
prefixes = {workload(name) for name in compared}
extras = {k: v for k, v in reference.items() if k not in ours and workload(k) in prefixes}
counters = {k: v for k, v in counters.items() if k.split(".")[0] in compared}
for key in sorted(counters):
    print(f"  ours      {key} = {counters[key]:g}")
for key in sorted(extras):
    print(f"  reference {key} = {extras[key]:g}")
for path in sorted(glob.glob(f"{results}/peak-*")):
    side, _, run = path.rsplit("/", 1)[1][len("peak-"):].partition("-")
    print(f"peak memory {side:<10}{run:<22}{int(open(path).read().split()[-1]) / 1024:>8.0f} MB")
PY
