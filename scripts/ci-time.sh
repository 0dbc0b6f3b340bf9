#!/usr/bin/env bash
# Measures a cold CI run as a small CI machine would see it: a fresh clone
# of a commit, no compiler cache, `.ci/run` pinned to two cores. Prints the
# cold build time, the test time, the CPU time and the peak memory of the
# whole run (the sum of the resident sizes of every process of the run,
# sampled each second) and of its largest single process.
#
#   scripts/ci-time.sh [COMMIT]          (default: HEAD)
#
# Settings (environment): CI_TIME_DIR, the clone's directory (default:
# a new directory beside this checkout, removed afterwards unless
# CI_TIME_KEEP=1); CI_TIME_CPUS, the CPU list for taskset (default 0,1).
# The run's output goes to $CI_TIME_DIR.log; the figures to standard output
# and, as key=value lines, to $CI_TIME_DIR.times.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse "${1:-HEAD}")
cpus=${CI_TIME_CPUS:-0,1}
dir=${CI_TIME_DIR:-$(dirname "$root")/ci-time-${commit:0:10}-$$}
log=$dir.log
times=$dir.times

if [ -e "$dir" ]; then
  echo "ci-time: $dir exists" >&2
  exit 1
fi
git clone --quiet --no-local "$(git -C "$root" rev-parse --path-format=absolute --git-common-dir)" "$dir"
git -C "$dir" checkout --quiet --detach "$commit"
if [ "${CI_TIME_KEEP:-0}" != 1 ]; then trap 'rm -rf "$dir"' EXIT; fi

# Peak memory: the resident sizes of the run's process tree, summed, once a
# second (shared pages count once per process, so this is an upper bound).
sample_memory() {
  local top=$1 peak=0 now
  while kill -0 "$top" 2>/dev/null; do
    now=$(ps -e -o pid=,ppid=,rss= | awk -v top="$top" '
      { parent[$1] = $2; rss[$1] = $3 }
      END {
        for (p in parent) {
          q = p
          for (depth = 0; depth < 64 && q != "" && q != 0 && q != 1; depth++) {
            if (q == top) { sum += rss[p]; break }
            q = parent[q]
          }
        }
        print sum + 0
      }')
    ((now > peak)) && peak=$now && echo "$peak" >"$dir.peak"
    sleep 1
  done
}

start=$(date +%s)
# Each output line gets its time (seconds since the epoch).
(
  cd "$dir"
  export CCACHE_DISABLE=1 CI=true
  exec taskset -c "$cpus" /usr/bin/time -f 'ci-time: user=%U sys=%S maxrss_kb=%M' -o "$dir.rusage" \
    bash .ci/run </dev/null
) > >(while IFS= read -r line; do
  printf '%s %s\n' "$(date +%s.%N)" "$line"
done >"$log") 2>&1 &
run=$!
sample_memory "$run" &
sampler=$!
status=0
wait "$run" || status=$?
wait "$sampler" 2>/dev/null || true
end=$(date +%s)
sleep 1  # the timestamping reader drains the last lines

# Phases: the tests are what CTest reports as its own wall time; the rest
# (packages, configure, both builds) is building.
total=$((end - start))
tests=$(awk '/Total Test time \(real\) =/ { for (i = 1; i <= NF; i++) if ($i == "=") t += $(i + 1) }
  END { printf "%.0f\n", t }' "$log")
build=$((total - tests))
read -r user sys maxrss <<<"$(sed -E 's/.*user=([0-9.]+) sys=([0-9.]+) maxrss_kb=([0-9]+).*/\1 \2 \3/' "$dir.rusage" | tail -1)"
peak_kb=$(cat "$dir.peak" 2>/dev/null || echo 0)
summary=$(grep -E '^[0-9.]+ ([0-9]+% tests passed|The following tests FAILED)' "$log" | cut -d' ' -f2- | tr '\n' ';' || true)
steps=$(find "$dir" -maxdepth 2 -name .ninja_log -exec awk 'NR > 1 { s += ($2 - $1) / 1000; n++ } END { printf "%d steps %.0f s\n", n, s }' {} \; | tr '\n' ';')
rm -f "$dir.rusage" "$dir.peak"

fmt_min() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }
{
  echo "commit=$commit"
  echo "start=$(date -d "@$start" -Is)"
  echo "cpus=$cpus"
  echo "status=$status"
  echo "total_s=$total"
  echo "build_s=$build"
  echo "test_s=$tests"
  echo "cpu_user_s=$user"
  echo "cpu_sys_s=$sys"
  echo "peak_rss_tree_mb=$((peak_kb / 1024))"
  echo "peak_rss_process_mb=$((maxrss / 1024))"
  echo "ninja=$steps"
  echo "ctest=$summary"
} >"$times"
echo "ci-time: commit ${commit:0:10}, taskset -c $cpus, no compiler cache, exit status $status"
echo "ci-time: total $(fmt_min "$total"): build $(fmt_min "$build"), tests $(fmt_min "$tests")"
echo "ci-time: CPU user ${user} s, system ${sys} s"
echo "ci-time: peak memory $((peak_kb / 1024)) MB (process tree), $((maxrss / 1024)) MB (largest process)"
echo "ci-time: ninja ${steps}"
echo "ci-time: ctest ${summary}"
echo "ci-time: log $log"
exit "$status"
