// Internal to the adapter: the id and name rules on one device's stores,
// shared by the live path, the history conversion and the Network methods.
//
// Thread safety: an IdResolver belongs to the one thread handling one event
// or one call; the device it reads may be shared.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "internal/base/context.h"
#include "whatsapp/jid.h"
#include "whatsapp/store.h"

namespace ferrylink::wa {

// Makes ids canonical and finds contact names against `dev`. Within one
// resolver each hidden-user id is asked of the id store once, so that a
// history chunk costs one look-up per person, not one per message; the
// answers are what the store would give each time, since nothing writes the
// mappings while a chunk is converted.
class IdResolver {
 public:
  IdResolver(whatsapp::Device& dev, base::Context ctx) : dev_(dev), ctx_(std::move(ctx)) {}

  // `id` without device part or, for a hidden-user id whose phone-number id
  // the store knows, that phone-number id (without device part). A failed
  // look-up counts as unknown.
  whatsapp::JID Canonical(const whatsapp::JID& id);

  // The first non-empty of full, first, business and push name of `id`, or,
  // for a phone-number id, of its hidden-user id when `id` has none; "".
  // Failed look-ups count as not found.
  std::string ContactName(const whatsapp::JID& id);

 private:
  whatsapp::Device& dev_;
  const base::Context ctx_;
  std::unordered_map<std::string, whatsapp::JID> pnOfLid_;  // user part of a hidden-user id -> its canonical id
};

}  // namespace ferrylink::wa
