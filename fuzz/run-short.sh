#!/usr/bin/env bash
# Runs every fuzz_* binary in a folder for a bounded time each; builds nothing.
# Usage: fuzz/run-short.sh BIN_FOLDER [SECONDS_PER_TARGET]   (default 30 seconds)
# The seed is fixed (FUZZ_SEED, default 1) so a CI run is repeatable.
# A target's corpus lives in BIN_FOLDER/../fuzz-corpus/<target> and is kept between runs; the
# seeds in fuzz/corpus/<target without "fuzz_"> are read too, never written. A crashing input is
# written to BIN_FOLDER/../fuzz-artifacts/<target>/.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BIN_FOLDER [SECONDS_PER_TARGET]" >&2
  exit 2
fi
bin_dir=$(cd "$1" && pwd)
seed_root=$(cd "$(dirname "$0")" && pwd)/corpus
seconds=${2:-30}
case "$seconds" in
  ''|*[!0-9]*) echo "seconds must be a whole number: $seconds" >&2; exit 2 ;;
esac

shopt -s nullglob
targets=("$bin_dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz_* binaries in $bin_dir" >&2
  exit 2
fi

status=0
for target in "${targets[@]}"; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  corpus="$bin_dir/../fuzz-corpus/$name"
  artifacts="$bin_dir/../fuzz-artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "$seed_root/${name#fuzz_}" ] && seeds=("$seed_root/${name#fuzz_}")
  echo "== $name: ${seconds}s"
  # -max_total_time bounds the fuzzing; timeout also bounds start-up and a hang in one input.
  if ! timeout --kill-after=10 $((seconds + 60)) "$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -seed="${FUZZ_SEED:-1}" \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$corpus" ${seeds[@]+"${seeds[@]}"}; then
    echo "== $name FAILED (inputs in $artifacts)" >&2
    status=1
  fi
done
exit $status
