#include "internal/protocol/writer.h"

#include <fmt/format.h>

#include "internal/base/json_writer.h"

namespace ferrylink::protocol {

base::Error Writer::Send(std::string_view type, std::string_view id, const Payload& payload) {
  base::Result<std::string> body = EncodePayload(payload);
  if (!body) return base::Error::Wrap(fmt::format("marshal {} payload", type), body.error());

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
  std::string line = w.Take();
  line.push_back('\n');

  base::MutexLock lock(mu_);
  base::Result<std::size_t> n = out_->Write(line);
  return n ? base::Error() : n.error();
}

}  // namespace ferrylink::protocol
