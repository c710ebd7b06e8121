// Internal to the library: what the client learns from an event about the
// account's contacts (names, hidden-user id mappings) and its own device,
// written to the device's stores before any handler sees the event. The
// first store failure ends the update and is returned, so that the client
// refuses the event and it comes again.
#pragma once

#include <span>

#include "whatsapp/events.h"
#include "whatsapp/store.h"

namespace ferrylink::whatsapp {

// Message: the sender's push name and business name, and the mapping
// between the sender's two ids. History chunk: its push-name list and its
// id mappings (the list and the conversations' own pairs). Push name and
// contact change: the names and, for a contact, its hidden-user id. Logged
// out: the device is deleted.
base::Error UpdateStores(Device& device, const Event& ev);

// The same for a run of contact changes, as the phone sends its whole
// address book to a newly linked device: the names in one transaction and
// the id mappings in another, instead of two transactions for each.
base::Error UpdateStoresFromContacts(Device& device, std::span<const events::Contact* const> changes);

}  // namespace ferrylink::whatsapp
