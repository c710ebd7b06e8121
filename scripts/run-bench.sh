#!/usr/bin/env bash
# Runs every benchmark program of a bench build. Figures only; never fails on time.
# Usage: run-bench.sh BUILD_DIR
set -euo pipefail
dir=$1
shopt -s nullglob
for b in "$dir"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b"
done
