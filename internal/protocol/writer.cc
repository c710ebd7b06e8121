/*
 * Builds each outgoing line completely in memory and then hands it to the output in a single call.
 * Both senders get their text from line(), so an encoding failure returns before the lock is
 * touched.
 */
#include "internal/protocol/writer.h"

#include <fmt/format.h>

#include "internal/base/json_writer.h"

namespace ferrylink::protocol {

// Created once on first use, even when threads race for it, and shared by all callers.
const base::Error& ErrStale() {
  static const base::Error e = base::Error::Sentinel("stale reply");
  return e;
}

base::Result<std::string> Writer::line(std::string_view type, std::string_view id, const Payload& payload) {
  base::Result<std::string> body = EncodePayload(payload);
  if (!body) return base::Fail(base::Error::Wrap(fmt::format("marshal {} payload", type), body.error()));

  // This mode affects only "type" and "id"; the body was already escaped by EncodePayload and is
  // inserted unchanged.
  base::JsonWriter w(base::JsonWriter::Html::kRaw);
  w.BeginObject();
  w.Key("v");
  w.Int(kVersion);
  w.Key("type");
  w.String(type);
  if (!id.empty()) {
    w.Key("id");
    w.String(id);
  }
  w.Key("payload");
  w.Raw(*body);
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

base::Error Writer::Send(std::string_view type, std::string_view id, const Payload& payload) {
  base::Result<std::string> l = line(type, id, payload);
  if (!l) return l.error();
  base::MutexLock lock(mu_);
  base::Result<std::size_t> n = out_->Write(*l);
  return n ? base::Error() : n.error();
}

base::Error Writer::SendIfCurrent(std::string_view type, std::string_view id, const Payload& payload,
                                  const std::function<bool()>& current) {
  // Encoded before the check, so a stale reply costs this work but keeps the lock short.
  base::Result<std::string> l = line(type, id, payload);
  if (!l) return l.error();
  base::MutexLock lock(mu_);
  if (!current()) return ErrStale();
  base::Result<std::size_t> n = out_->Write(*l);
  return n ? base::Error() : n.error();
}

}  // namespace ferrylink::protocol
