#!/usr/bin/env bash
# Runs the CRDT benchmarks of our engine (bench/crdt_*_bench.cpp, release build) and the same
# workloads on the reference implementation (bench/reference/crdt_*.mjs, Node) on this machine,
# and prints each workload's time for us and for the reference, driven through its engine
# handle and (where written) through its JavaScript layer ("_js" workloads), with the ratio
# (reference time / our time; above 1 means we are faster) and the peak memory of each. Every
# workload runs in a process of its own, so its peak memory is its own; one with a counterpart
# runs FOLIVAR_BENCH_ROUNDS times a side (default 2), each time beside the reference's, and
# each side's best round counts (peak memory: its largest). Then how the editing
# trace's apply time grows with its length, and whether each side loads the other's save of it.
# FOLIVAR_BENCH_PRESET picks another optimised build preset (default: release), e.g. ci when
# that build is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

[ -d node_modules/@automerge/automerge ] || npm ci --no-audit --no-fund
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
mapfile -t programs < <(cd bench && ls crdt_*_bench.cpp | sed 's/\.cpp$//')
preset=${FOLIVAR_BENCH_PRESET:-release}
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" --target "${programs[@]}"; } >"$results/build.log" 2>&1; then
  cat "$results/build.log"
  exit 1
fi
export CRDT_OURS_TRACE="$results/ours.automerge" CRDT_REFERENCE_TRACE="$results/reference.automerge"

# This machine's speed drifts by up to 2x within minutes (shared cores, memory the host has not
# backed yet), so the two sides of a workload run back to back, in alternating order over the
# rounds, and each side keeps its best round: both see the same moments and the same estimator.
rounds=${FOLIVAR_BENCH_ROUNDS:-2}
declare -A referenceScript ourWorkloads
for script in bench/reference/crdt_*.mjs; do
  for name in $(node "$script" --list); do referenceScript[$name]=$script; done
done
runOurs() {  # program workload round
  /usr/bin/time -f "%M" -o "$results/peak-ours-$2.$3" "build/$preset/bench/$1" \
    --benchmark_filter="^$2(/|\$)" --benchmark_format=json >"$results/ours-$2.$3.json" 2>/dev/null
}
runReference() {  # workload round
  /usr/bin/time -f "%M" -o "$results/peak-reference-$1.$2" node "${referenceScript[$1]}" "$1" >"$results/reference-$1.$2.json"
}
for round in $(seq 1 "$rounds"); do
  for program in "${programs[@]}"; do
    for name in $("build/$preset/bench/$program" --benchmark_list_tests | sed 's|/.*||' | sort -u); do
      [ "$name" = trace_check ] && continue
      ourWorkloads[$name]=1
      if [ -z "${referenceScript[$name]:-}" ]; then
        [ "$round" = 1 ] && runOurs "$program" "$name" "$round"
      elif (( round % 2 )); then
        runOurs "$program" "$name" "$round"
        runReference "$name" "$round"
      else
        runReference "$name" "$round"
        runOurs "$program" "$name" "$round"
      fi
    done
  done
done
# Workloads of the reference alone (its JavaScript layer's) are informative only: one round.
for name in "${!referenceScript[@]}"; do
  [ -n "${ourWorkloads[$name]:-}" ] || runReference "$name" 1
done
build/$preset/bench/crdt_sequence_bench --benchmark_filter='^trace_check' --benchmark_format=json >/dev/null 2>&1
node bench/reference/crdt_sequence.mjs --check >"$results/reference-check.json"
build/$preset/bench/crdt_sequence_bench --benchmark_filter='^trace_check' --benchmark_format=json \
  >"$results/ours-trace_check.json" 2>/dev/null

python3 - "$results" <<'PY'
import glob, json, os, re, sys
results = sys.argv[1]
ours, counters, reference, peak = {}, {}, {}, {}
for path in sorted(glob.glob(f"{results}/ours-*.json")):
    for bench in json.load(open(path))["benchmarks"]:
        name = re.sub(r"/.*", "", bench["name"])
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench["time_unit"]]
        ours[name] = min(ours.get(name, float("inf")), bench["real_time"] * scale)
        for key, value in bench.items():
            if key not in ("name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
                           "iterations", "real_time", "cpu_time", "time_unit", "family_index",
                           "per_family_instance_index", "aggregate_name", "aggregate_unit"):
                counters[f"{name}.{key}"] = value
for path in sorted(glob.glob(f"{results}/reference-*.json")):
    for key, value in json.load(open(path)).items():
        reference[key] = min(reference.get(key, float("inf")), value)
for path in glob.glob(f"{results}/peak-*"):
    side, _, run = os.path.basename(path)[len("peak-"):].partition("-")
    run = re.sub(r"\.[0-9]+$", "", run)
    peak[(side, run)] = max(peak.get((side, run), 0), int(open(path).read().split()[-1]) / 1024)

def ratio(theirs, mine):
    return f"{theirs / mine:.2f}x" if theirs is not None and mine else "-"
def ms(value):
    return f"{value:.1f}" if value is not None else "-"
def mb(side, run):
    return f"{peak[(side, run)]:.0f}" if (side, run) in peak else "-"

print(f"{'workload':<24}{'ours ms':>10}{'engine ms':>11}{'ratio':>8}{'js ms':>11}{'ratio':>8}"
      f"{'ours MB':>9}{'engine MB':>10}{'js MB':>7}")
# Only workloads written for both sides are compared (micro-benchmarks have no counterpart).
compared = sorted(name for name in ours if name in reference)
for name in compared:
    mine, engine, js = ours[name], reference.get(name), reference.get(name + "_js")
    print(f"{name:<24}{ms(mine):>10}{ms(engine):>11}{ratio(engine, mine):>8}{ms(js):>11}{ratio(js, mine):>8}"
          f"{mb('ours', name):>9}{mb('reference', name):>10}{mb('reference', name + '_js'):>7}")
for key in sorted(k for k in counters if k.split(".")[0] in compared):
    print(f"  ours      {key} = {counters[key]:g}")
workload = lambda key: key.split("_")[0]
prefixes = {workload(name) for name in compared}
for key in sorted(k for k in reference if k not in ours and not k.endswith("_js") and workload(k) in prefixes):
    print(f"  reference {key} = {reference[key]:g}")

lengths = ["32k", "65k", "130k", "260k"]
if all(f"trace_changes_{n}" in ours for n in lengths):
    # Each length runs once a round, so a single step shows this machine's drift; the whole
    # range (8 times the edits) shows the trend: n log n grows ~9.6x over it, n^2 64x.
    print("apply time per doubling of the trace (n log n grows a little over 2x; n^2 4x),")
    print("and over the whole range (n log n ~9.6x; n^2 64x):")
    for side, times in (("ours", ours), ("engine", reference),
                        ("js", {k[:-3]: v for k, v in reference.items() if k.endswith("_js")})):
        steps = [times.get(f"trace_changes_{n}") for n in lengths]
        if None in steps:
            continue
        growth = "  ".join(f"{b / a:.2f}x" for a, b in zip(steps, steps[1:]))
        print(f"  {side:<7}{'  '.join(f'{t:.0f}' for t in steps)} ms   growth {growth}"
              f"   32k to 260k {steps[-1] / steps[0]:.1f}x")
checks = {"reference loads ours": reference.get("trace_check_reference_loads_ours"),
          "ours loads the reference's": counters.get("trace_check.ours_loads_reference")}
for label, value in checks.items():
    print(f"260k trace, same heads and text, {label}: {'yes' if value == 1 else 'NO' if value == 0 else 'not run'}")
PY
