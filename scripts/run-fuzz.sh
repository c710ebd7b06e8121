#!/usr/bin/env bash
# Runs every fuzz target found in the fuzz build for a bounded time each.
# Usage: run-fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
dir=$1
secs=$2
shopt -s nullglob
targets=("$dir"/fuzz/*_fuzz)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built" >&2
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  seeds=()
  [[ -d $corpus ]] && seeds=("$corpus")
  echo "fuzzing $name for ${secs}s" >&2
  "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 15
  rm -rf "$work"
done
