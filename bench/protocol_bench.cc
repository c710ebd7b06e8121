// The host protocol's costs: reading and decoding typical request lines,
// beside nlohmann's own parse of the same bytes (the floor under our reading
// rules), and encoding a "list_chats" reply of 500 chats.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/protocol/protocol.h"

namespace ferrylink::protocol {
namespace {

// A mix of the requests a host sends, one line each.
std::vector<std::string> RequestLines() {
  const std::string text(120, 'x');
  return {
      R"({"v":1,"type":"status","id":"r1"})",
      R"({"v":1,"type":"list_chats","id":"r2","payload":{"include_archived":false,"limit":200}})",
      R"({"v":1,"type":"get_messages","id":"r3","payload":{"chat_id":"491701234567@s.whatsapp.net","limit":50,"before":"2024-05-01T09:30:00.25Z"}})",
      R"({"v":1,"type":"get_activity","id":"r4","payload":{"chat_ids":["491701234567@s.whatsapp.net","491709876543@s.whatsapp.net","120363025246125486@g.us","191919191919191@lid","491705555555@s.whatsapp.net"],"since":"2023-05-01T00:00:00Z"}})",
      R"({"v":1,"type":"archive_chat","id":"r5","payload":{"chat_id":"120363025246125486@g.us","archived":true}})",
      R"({"v":1,"type":"send_text","id":"r6","payload":{"chat_id":"491701234567@s.whatsapp.net","text":")" + text +
          R"( \u00e9 \ud83d\ude00"}})",
  };
}

// The request lines repeated to a stream of about 1,000 lines.
std::string RequestStream() {
  std::string s;
  for (int i = 0; i < 167; ++i) {
    for (const std::string& line : RequestLines()) s += line + "\n";
  }
  return s;
}

// Reads from a string it does not copy.
class ViewReader final : public base::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

class DiscardWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view data) override { return data.size(); }
};

template <class Request>
bool Decodes(const Envelope& env) {
  return DecodeRequest<Request>(env.Payload).has_value();
}

void BM_ReadAndDecodeRequests(benchmark::State& state) {
  const std::string stream = RequestStream();
  std::int64_t lines = 0;
  for (auto _ : state) {
    ViewReader in(stream);
    Reader r = NewReader(in);
    for (ReadResult res = r.Next(); !res.err; res = r.Next()) {
      const std::string& t = res.env.Type;
      bool ok = t == "list_chats"     ? Decodes<ListChatsRequest>(res.env)
                : t == "get_messages" ? Decodes<GetMessagesRequest>(res.env)
                : t == "get_activity" ? Decodes<GetActivityRequest>(res.env)
                : t == "archive_chat" ? Decodes<ArchiveChatRequest>(res.env)
                : t == "send_text"    ? Decodes<SendTextRequest>(res.env)
                                      : true;
      benchmark::DoNotOptimize(ok);
      ++lines;
    }
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadAndDecodeRequests);

// Runs `f` on every line of the request stream, split by hand: the floors
// get none of our framing.
template <class F>
void ForEachLine(benchmark::State& state, F f) {
  const std::string stream = RequestStream();
  std::int64_t lines = 0;
  for (auto _ : state) {
    std::string_view rest = stream;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      f(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
      ++lines;
    }
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

// nlohmann's parse of each line of the same stream into its own document,
// without our framing, member matching or payload decoding.
void BM_NlohmannParseSameBytes(benchmark::State& state) {
  ForEachLine(state, [](std::string_view line) {
    nlohmann::json doc = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(doc);
  });
}
BENCHMARK(BM_NlohmannParseSameBytes);

// nlohmann's validation only: no document is built.
void BM_NlohmannAcceptSameBytes(benchmark::State& state) {
  ForEachLine(state, [](std::string_view line) { benchmark::DoNotOptimize(nlohmann::json::accept(line)); });
}
BENCHMARK(BM_NlohmannAcceptSameBytes);

// A text with an invalid byte takes the slower path that rewrites it.
void BM_DecodeSendTextInvalidUtf8(benchmark::State& state) {
  const std::string payload =
      "{\"chat_id\":\"491701234567@s.whatsapp.net\",\"text\":\"" + std::string(120, 'x') + "\xFF\"}";
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRequest<SendTextRequest>(payload));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeSendTextInvalidUtf8);

ListChatsResponse FiveHundredChats() {
  ListChatsResponse r;
  const base::Instant t0 = base::FromUnixMillis(1714555800250);
  for (int i = 0; i < 500; ++i) {
    model::Chat c{.Network = "whatsapp",
                  .ChatID = std::to_string(491700000000LL + i) + (i % 10 == 0 ? "@g.us" : "@s.whatsapp.net"),
                  .Name = "Contact " + std::to_string(i) + " & family",
                  .IsGroup = i % 10 == 0,
                  .Archived = i % 7 == 0,
                  .Muted = i % 5 == 0,
                  .UnreadCount = i % 4,
                  .LastMessageFromMe = i % 2 == 0,
                  .UserHasSent = i % 3 != 0,
                  .PendingMessages = std::vector<model::PendingMessage>{}};
    if (i % 9 != 0) c.LastMessageAt = t0 + std::chrono::seconds(i * 3600);
    for (int k = 0; k < i % 4; ++k) {
      c.PendingMessages->push_back({"text", "Are we still on for dinner <tonight>? Let me know " + std::to_string(k)});
    }
    r.Chats.push_back(std::move(c));
  }
  return r;
}

void BM_SendListChats500(benchmark::State& state) {
  const Payload reply = FiveHundredChats();
  DiscardWriter out;
  Writer w(out);
  const std::int64_t line_bytes = static_cast<std::int64_t>(EncodePayload(reply)->size());
  for (auto _ : state) benchmark::DoNotOptimize(w.Send("ok", "r2", reply));
  state.SetItemsProcessed(state.iterations() * 500);
  state.SetBytesProcessed(state.iterations() * line_bytes);
}
BENCHMARK(BM_SendListChats500);

}  // namespace
}  // namespace ferrylink::protocol
