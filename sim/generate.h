// A seeded generator of realistic accounts for tests, benchmarks and the
// demo: groups and one-to-one chats (some kept under hidden-user ids, with
// and without a known phone number), archived and muted chats, texts,
// quotes, media with and without captions, polls, reactions, edits,
// revocations, system notices with and without a participant, a content
// kind no rule covers, lone sender-key shares and wrapped messages.
//
// The same parameters and `now` give the same account, byte for byte.
// Pure functions; no locks.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "sim/account.h"

namespace ferrylink::sim {

struct GeneratorParams {
  int chats = 20;
  int messages = 500;  // across all chats
  std::uint64_t seed = 1;
};

// Parses "chats=N,messages=M,seed=S" (any order, each optional; N >= 1,
// M >= 0). Error: `generate "<text>": <why>`.
base::Result<GeneratorParams> ParseGeneratorParams(std::string_view text);

// Messages fall within the 60 days before `now`.
Account Generate(const GeneratorParams& params, base::Instant now);

}  // namespace ferrylink::sim
