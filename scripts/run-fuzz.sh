#!/usr/bin/env bash
# Runs the fuzz targets found in the fuzz build, sharing a time budget
# equally among them, so that adding a target does not lengthen the run.
# Usage: run-fuzz.sh BUILD_DIR TOTAL_SECONDS [TARGET...]
#   TARGET is a name such as wa_frame_fuzz; without one, every target runs.
# Inputs that crash a target are kept in BUILD_DIR/fuzz/artifacts/.
set -euo pipefail
dir=$1
total=$2
shift 2
shopt -s nullglob
if (($# > 0)); then
  targets=()
  for name in "$@"; do targets+=("$dir/fuzz/$name"); done
else
  targets=("$dir"/fuzz/*_fuzz)
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built" >&2
  exit 0
fi
secs=$((total / ${#targets[@]}))
((secs > 0)) || secs=1
artifacts="$dir/fuzz/artifacts"
mkdir -p "$artifacts"
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  seeds=()
  [[ -d $corpus ]] && seeds=("$corpus")
  echo "fuzzing $name for ${secs}s" >&2
  "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "$work" "${seeds[@]}" 2>&1 | tail -n 15
  rm -rf "$work"
done
