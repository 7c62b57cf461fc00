#!/usr/bin/env bash
# Robustness checks of the native core:
#   1. builds the libFuzzer targets of fuzz/ with clang and ASan+UBSan,
#   2. replays every saved reproducer in fuzz/regressions/<target>/,
#   3. fuzzes each target for a bounded time on a scratch copy of its seed
#      corpus (fuzz/corpus/<target>/ itself is never written),
#   4. builds and runs the ThreadSanitizer stress test of tests/concurrency/.
# Exits non-zero on any finding. Crashes found by step 3 are left in
# $TAVRIN_BUILD_ROOT/fuzz-runs/<target>/artifacts/ (the path is printed).
#
# Usage:
#   bash scripts/robustness.sh                      # about 20 s per target (what scripts/test.sh runs)
#   bash scripts/robustness.sh --long 600           # 600 s per target, two targets at a time
#   bash scripts/robustness.sh --long 600 fuzz_audio fuzz_skin   # only the named targets
#   bash scripts/robustness.sh --no-tsan            # fuzzing only
#   bash scripts/robustness.sh --tsan-only          # the ThreadSanitizer test only
source "$(dirname "$0")/env.sh"

seconds=20
run_fuzz=1
run_tsan=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) seconds=${2:?--long needs a number of seconds per target}; shift 2 ;;
    --no-tsan) run_tsan=0; shift ;;
    --tsan-only) run_fuzz=0; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    fuzz_*) targets+=("$1"); shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
all_targets=(fuzz_model_loader fuzz_keyword_search fuzz_semantic fuzz_skin fuzz_audio fuzz_ocr)
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

ensure_system_packages clang-14 libclang-rt-14-dev llvm-14 libgtest-dev
ensure_system_packages "${OCR_PACKAGES[@]}"
ensure_venv
ensure_pip cmake ninja
cd "$TAVRIN_ROOT"
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
findings=0

fuzz_one() {  # target; prints one summary line, returns libFuzzer's status
  local target=$1 bin="$TAVRIN_BUILD_ROOT/fuzz/fuzz/$1" dir="$TAVRIN_BUILD_ROOT/fuzz-runs/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  local status=0
  (cd "$dir" && "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" corpus >"$dir/log" 2>&1) || status=$?
  local done_line
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -n 1 || true)
  if [ "$status" -eq 0 ]; then
    printf '%-20s ok    %s\n' "$target" "${done_line:-}"
  else
    printf '%-20s FOUND (exit %s) see %s/log, reproducer in %s/artifacts/\n' "$target" "$status" "$dir" "$dir"
    grep -E 'ERROR|FUZZ_CHECK|SUMMARY|runtime error' "$dir/log" | head -n 5 | sed 's/^/    /'
  fi
  return "$status"
}

if [ "$run_fuzz" -eq 1 ]; then
  log "building the fuzz targets (clang-14, ASan+UBSan, libFuzzer)"
  cmake -S . -B "$TAVRIN_BUILD_ROOT/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTAVRIN_SANITIZE=address,undefined -DTAVRIN_BUILD_FUZZ=ON >/dev/null
  cmake --build "$TAVRIN_BUILD_ROOT/fuzz" -j 2 --target "${targets[@]}"

  log "replaying saved reproducers (fuzz/regressions)"
  for target in "${targets[@]}"; do
    shopt -s nullglob
    cases=(fuzz/regressions/"$target"/*)
    shopt -u nullglob
    [ ${#cases[@]} -gt 0 ] || continue
    if "$TAVRIN_BUILD_ROOT/fuzz/fuzz/$target" -rss_limit_mb=2048 "${cases[@]}" >"$TAVRIN_BUILD_ROOT/fuzz/$target.regressions.log" 2>&1; then
      printf '%-20s %d reproducer(s) pass\n' "$target" "${#cases[@]}"
    else
      printf '%-20s a reproducer still fails, see %s\n' "$target" "$TAVRIN_BUILD_ROOT/fuzz/$target.regressions.log"
      grep -E 'Running:|ERROR|FUZZ_CHECK|SUMMARY' "$TAVRIN_BUILD_ROOT/fuzz/$target.regressions.log" | head -n 6 | sed 's/^/    /'
      findings=$((findings + 1))
    fi
  done

  log "fuzzing ${#targets[@]} target(s) for ${seconds} s each, two at a time"
  pids=()
  names=()
  for target in "${targets[@]}"; do
    fuzz_one "$target" &
    pids+=($!)
    names+=("$target")
    if [ ${#pids[@]} -eq 2 ]; then
      wait "${pids[0]}" || findings=$((findings + 1))
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || findings=$((findings + 1))
  done
fi

if [ "$run_tsan" -eq 1 ]; then
  log "ThreadSanitizer stress test"
  cmake -S . -B "$TAVRIN_BUILD_ROOT/tsan" -G Ninja -Wno-dev -Wno-deprecated -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DTAVRIN_SANITIZE=thread -DTAVRIN_BUILD_CONCURRENCY_TESTS=ON >/dev/null
  cmake --build "$TAVRIN_BUILD_ROOT/tsan" -j 2 --target tavrin_concurrency_tests
  if ! TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
      ctest --test-dir "$TAVRIN_BUILD_ROOT/tsan" --output-on-failure; then
    findings=$((findings + 1))
  fi
fi

if [ "$findings" -gt 0 ]; then
  log "robustness: $findings finding(s)"
  exit 1
fi
log "robustness: no findings"
