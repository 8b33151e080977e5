#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one, starting from its seed
# corpus in fuzz/corpus/<target>/, for a bounded time. Fails when any target
# finds a crash, a leak, a timeout, an out-of-memory or a sanitizer report;
# the input that did it is left under $FUZZ_BUILD/fuzz/artifacts/.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_TARGETS  space-separated subset (default: every folder in fuzz/corpus)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   JOBS          build parallelism (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "fuzz: FUZZ_SECONDS must be a positive number" >&2; exit 2; }

# The whole tree gets coverage instrumentation, so the fuzzer sees into the
# libraries. UBSan's function-type check is left out: clang 14 cannot emit it
# beside coverage in coroutine code. Asio decides whether to use aligned_alloc
# by what the translation unit included before it, so optimised code can pair
# one unit's operator new with another's free; ASan reports that, so the
# choice is made once for all of them.
san="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fno-omit-frame-pointer -DASIO_DISABLE_STD_ALIGNED_ALLOC"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=$san" "-DCMAKE_C_FLAGS=$san" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
out="$build/fuzz"
mkdir -p "$out/artifacts" "$out/logs"
failed=()
summary=()
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  work="$out/work/$t"  # what this run learns; the seeds in the repo stay as they are
  log="$out/logs/$t.log"
  mkdir -p "$work"
  echo "fuzz: $t for ${seconds}s"
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # A report that did not stop the run still fails it.
  if [[ $rc -ne 0 ]] || grep -qE "runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|fuzz check failed" "$log"; then
    failed+=("$t")
    summary+=("$(printf '%-16s FAILED (exit %d), see %s' "$t" "$rc" "$log")")
    grep -E -m 20 "runtime error:|ERROR:|SUMMARY:|fuzz check failed|Test unit written" "$log" >&2 || true
  else
    summary+=("$(printf '%-16s %12s executions  %8s/s' "$t" "${execs:-?}" "${rate:-?}")")
  fi
done

echo "fuzz: ${seconds}s per target"
printf '  %s\n' "${summary[@]}"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $out/artifacts/)" >&2
  exit 1
fi
