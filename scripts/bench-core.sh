#!/usr/bin/env bash
# Runs the core's hot-path benchmarks (bench/store_bench, bridge_bench, subscription_bench,
# release build) and prints each workload beside its floor measured in the same run (the
# disk-bound ones beside the floor timed in their own iterations), with the ratio (workload /
# floor; 1.0 is the floor) and the target ratio, or beside an absolute target.
# Files go to $FOLIVAR_BENCH_DIR (default: the system temporary folder); use the disk you care
# about, since a tmpfs makes every fsync free. FOLIVAR_BENCH_PRESET picks another optimised
# build preset (default: release), e.g. ci when that build is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
programs=(store_bench bridge_bench subscription_bench)
preset=${FOLIVAR_BENCH_PRESET:-release}
if ! { cmake --preset "$preset" && cmake --build --preset "$preset" --target "${programs[@]}"; } >"$results/build.log" 2>&1; then
  cat "$results/build.log"
  exit 1
fi
for program in "${programs[@]}"; do
  "build/$preset/bench/$program" --benchmark_format=json >"$results/$program.json" 2>/dev/null
done

python3 - "$results" <<'PY'
import glob, json, re, sys
times = {}
# Floors timed inside a workload's own iterations (see store_bench), preferred when present.
interleaved = {}
for path in glob.glob(f"{sys.argv[1]}/*.json"):
    program = path.rsplit("/", 1)[1][:-len(".json")]
    for bench in json.load(open(path))["benchmarks"]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench["time_unit"]]
        # Benchmarks with a fixed iteration count carry "/iterations:N" in their names.
        name = re.sub(r"/(manual_time|real_time|iterations:\d+)", "", bench["name"])
        times[f"{program}:{name}"] = bench["real_time"] * scale
        if "floor_ms" in bench:
            interleaved[f"{program}:{name}"] = bench["floor_ms"]

# (what, workload, floor benchmark or None, target: ratio to the floor, or milliseconds when no floor)
rows = [
    ("get through the bridge, view vs none", "bridge_bench:BridgeGet/view:1", "bridge_bench:BridgeGet/view:0", 1.3),
    ("filtered scan of 10,000 rows", "store_bench:StoreScan10000", "store_bench:SqliteSelectAndParse10000", 1.3),
    ("open a store of 11,000 keys", "store_bench:StoreOpen10000", "store_bench:SqliteSelectKeys10000", 3.0),
    ("(the same, then every key's heads)", "store_bench:StoreOpenAndHeads10000", "store_bench:SqliteSelectKeys10000", None),
    ("(first opening of an index without stamps)", "store_bench:StoreOpenFromOldIndex10000", "store_bench:SqliteSelectKeys10000", None),
    ("(the same, with the index behind its files)", "store_bench:StoreOpenBehindFiles10000", "store_bench:SqliteSelectKeys10000", None),
    ("receive 1,000 documents in a frame, grouped", "store_bench:StoreReceiveFrame1000/grouped:1", "store_bench:GroupedFileFlush1000", 1.5),
    ("(the same, one document at a time)", "store_bench:StoreReceiveFrame1000/grouped:0", "store_bench:GroupedFileFlush1000", None),
    ("live frame of 1,000 new documents, grouped", "store_bench:LiveFrame1000/grouped:1", "store_bench:GroupedFileFlush1000", 1.5),
    ("(the same, one document per frame)", "store_bench:LiveFrame1000/grouped:0", "store_bench:GroupedFileFlush1000", None),
    ("50 sets started together (per 50)", "store_bench:StoreSetTogether50/together:1", "store_bench:GroupedWriteFloor50", 1.3),
    ("(the same 50 sets one after another)", "store_bench:StoreSetTogether50/together:0", "store_bench:GroupedWriteFloor50", None),
    ("50 bridge sets started together", "bridge_bench:BridgeSetTogether50", "store_bench:GroupedWriteFloor50", None),
    ("a bridge batch of 50 sets", "bridge_bench:BridgeBatch50", "store_bench:GroupedWriteFloor50", None),
    ("write seen by 16 identical subscriptions", "subscription_bench:NotifyMatchingSubscriptions/16", None, 5.0),
    ("write seen by 16 distinct subscriptions", "subscription_bench:NotifyDistinctSubscriptions/16", None, 5.0),
    ("(a full re-run: scan of 10,000 rows)", "subscription_bench:StoreScan10000", None, None),
    ("(an index check with nothing written)", "subscription_bench:IndexCheckWithoutWrites", None, None),
]
# Digits enough for the microsecond rows too.
def milliseconds(value):
    return f"{value:>10.3f}" if value >= 0.1 else f"{value:>10.5f}"

print(f"{'workload':<44}{'ms':>10}{'floor ms':>10}{'ratio':>8}{'target':>10}")
for what, workload, floor, target in rows:
    mine = times.get(workload)
    if mine is None:
        print(f"{what:<44}{'missing':>10}")
        continue
    if floor:
        base = interleaved.get(workload, times.get(floor))
        ratio = f"{mine / base:.2f}x" if base else "-"
        goal = f"<= {target}x" if target else ""
        print(f"{what:<44}{milliseconds(mine)}{milliseconds(base or float('nan'))}{ratio:>8}{goal:>10}")
    else:
        goal = f"< {target} ms" if target else ""
        print(f"{what:<44}{milliseconds(mine)}{'':>10}{'':>8}{goal:>10}")
PY
