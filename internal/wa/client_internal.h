// The adapter's private machinery: what it makes of the library's live
// events (events.cc) and history chunks (history.cc). Only the adapter's
// sources and its tests include this header; it brings in the library's
// event and protobuf types, which the adapter's contract (client.h) keeps
// from its users.
//
// Threads: everything here runs on library event threads (handleEvent and
// what it calls) or on whatever thread converts a chunk; it shares no state
// of its own. Locks and ownership are the Client's (client.h): the handling
// takes the current library client once per event through Client::client()
// and holds it only while it reads the client's stores, never across a
// receiver call.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/model/model.h"
#include "internal/wa/client.h"
#include "internal/wa/convert.h"
#include "internal/wa/ids.h"
#include "whatsapp/client.h"
#include "whatsapp/events.h"
#include "whatsapp/jid.h"

namespace ferrylink::wa {

// A message event in the shared records.
struct Normalized {
  model::ChatUpdate update;  // ChatID and IsGroup only
  model::Message message;
  Classification cls;  // its Text moved into message.Text
  bool ok = false;     // false: the message goes no further
};

// The message's chat made canonical (false when unsupported), its content
// classified (false when skipped), and the records built from it. Ids are
// resolved through `ids`, whose token bounds the look-ups.
Normalized normalizeMessage(IdResolver& ids, const whatsapp::events::Message& ev);

// The conversation's id as the phone sent it, or `fallback` when it does
// not parse.
whatsapp::JID origJID(const waproto::Conversation& conv, const whatsapp::JID& fallback);

// What the adapter does with the events of its library clients, on their
// event threads. A friend of Client: it reads the receiver, the logger, the
// tasks and the current library client of the adapter it is given.
class EventHandling {
 public:
  // The one handler of every library client; returns the receiver's
  // refusal of the event.
  static base::Error handleEvent(Client& c, const whatsapp::Event& ev);
  // Reports a live message as a new message, an edit or a revocation; a
  // one-to-one chat's update carries the contact's name (or the sender's
  // push name) for an incoming message. Returns the receiver's refusal.
  static base::Error handleMessage(Client& c, const base::Context& ctx, const whatsapp::events::Message& ev);
  // One history chunk (nullptr: none) as one batch: a chat update for every
  // usable conversation, each followed by its usable messages and their
  // reactions, in chunk order. Never fails: conversations whose id does not
  // parse and messages the library cannot read are counted and logged (at
  // warn; system stubs without sender at debug), everything else unusable
  // is skipped.
  static model::HistoryBatch convertHistory(Client& c, const base::Context& ctx, const waproto::HistorySync* chunk);

 private:
  // handleEvent's dispatch: one overload per event type it acts on.
  struct EventVisitor;
};

}  // namespace ferrylink::wa
