#!/usr/bin/env bash
# The long forms of the fault tests, one step after another; any failing
# step fails the run. Each prints the seed of its random choices (replay
# one with FERRYLINK_SOAK_SEED=<seed>) and a line per iteration.
# Usage: run-soak.sh BUILD_DIR   (FERRYLINK_SOAK_ITERATIONS, default 50)
set -euo pipefail
dir=$1
export FERRYLINK_SOAK_ITERATIONS=${FERRYLINK_SOAK_ITERATIONS:-50}

step() {
  echo "== $1"
  shift
  local start=$SECONDS
  "$@"
  echo "== done in $((SECONDS - start)) s"
}

step "crashes during sync: $FERRYLINK_SOAK_ITERATIONS iterations of kills and restarts" \
  "$dir/tests/e2e/ferrylink_crash_e2e_test"
step "dropped connections: $FERRYLINK_SOAK_ITERATIONS during history, $FERRYLINK_SOAK_ITERATIONS during live traffic" \
  "$dir/tests/e2e/ferrylink_drop_e2e_test"
step "failing writes: $FERRYLINK_SOAK_ITERATIONS outages of store.db and of session.db under a running serve" \
  "$dir/tests/e2e/ferrylink_refusal_e2e_test" --gtest_filter='*ServeRecovers*'
