// A control call to a wa-sim process that a test needs to succeed.
// Header-only, for GoogleTest programs that link ferrylink_testing.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/sim_process.h"

namespace ferrylink::testing {

// The call's result; null, with a test failure naming the request, when it
// failed.
inline nlohmann::ordered_json Must(SimProcess& sim, const nlohmann::ordered_json& request) {
  auto r = sim.Call(request);
  if (!r) {
    ADD_FAILURE() << request.dump() << ": " << r.error().message();
    return nullptr;
  }
  return *r;
}

}  // namespace ferrylink::testing
