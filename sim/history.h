// The history a newly linked device receives, cut into chunks: first the
// INITIAL_BOOTSTRAP chunks (every chat with its settings and its most recent
// messages, and the phone-number to hidden-user id mappings), then RECENT
// (the next older messages of each chat), one PUSH_NAME chunk, and FULL
// (everything older) only when the device asked for the full history.
// Chats come most recent first; within a conversation messages come oldest
// first. Every type has at least one chunk (FULL only when asked); chunk
// order counts from 1 and progress rises to 100 within each type.
//
// Pure functions; no locks.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "sim/account.h"
#include "whatsapp/proto/history.pb.h"
#include "whatsapp/proto/wire.pb.h"

namespace ferrylink::sim {

struct HistoryOptions {
  bool full = false;                    // the device asked for the full history
  std::size_t chunk_bytes = 512 << 10;  // serialised size a chunk stays near (one message may exceed it)
  std::size_t bootstrap_per_chat = 20;  // newest messages per chat in INITIAL_BOOTSTRAP
  std::size_t recent_per_chat = 200;    // the next older ones in RECENT
};

// The account's app state for a newly linked device, sent before the
// history so that names are known when it arrives: a contact change for
// every contact saved under a name, an archive change for every archived
// chat and a mute change for every muted one, each marked full_sync and
// stamped `now`.
std::vector<waproto::Event> FullSyncAppState(const Account& account, base::Instant now);

// Builds the chunks in delivery order and hands each to `emit` as soon as it
// is complete, so that the caller can serialise it without holding them all.
// A chunk borrows the account's messages instead of copying them (a large
// history would otherwise copy, and free again, every message it holds):
// `emit` may read or copy the chunk, or swap it into a message of its own
// for the call, and must hand it back as it was given when it returns; the
// account must not change meanwhile.
void BuildHistory(const Account& account, const HistoryOptions& opt,
                  const std::function<void(waproto::HistorySync&)>& emit);

}  // namespace ferrylink::sim
