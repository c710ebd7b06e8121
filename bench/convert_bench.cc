// The adapter's history conversion: one chunk of 1,000 and one of 50,000
// history messages (one-to-one chats under phone numbers, groups, and
// hidden-user chats with and without a known phone number; reactions and
// system notices among them) turned into a batch, on a fake library client
// whose device is a real session.db. Figures: history messages per second,
// heap allocations per history message, and contact and id look-ups per
// conversation. The goal is at least 500,000 messages per second, with the
// look-ups per conversation, not per message.
//
// Allocations are counted by the replaced global operator new of
// alloc_counter.cc.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/alloc_counter.h"
#include "internal/wa/client.h"
#include "testing/fake_wa_client.h"
#include "testing/null_updates.h"

namespace ferrylink::wa {
namespace {

// Takes the batches and keeps only their sizes.
class SizeReceiver final : public ferrylink::testing::NullUpdates {
 public:
  base::Error OnHistorySync(const model::HistoryBatch& b) override {
    chats = b.Chats.size();
    messages = b.Messages.size();
    return {};
  }

  std::size_t chats = 0;
  std::size_t messages = 0;
};

std::string PhoneID(int i) { return fmt::format("4917{:08}@s.whatsapp.net", i); }
std::string LidID(int i) { return fmt::format("2000{:011}@lid", i); }
std::string GroupID(int i) { return fmt::format("1203630{:011}@g.us", i); }

// A chunk of `convs` conversations of `perConv` messages each. Conversation
// c is, by c % 4: a phone-number chat without a name (its name comes from
// the contact store), a named group, a hidden-user chat with its phone
// number, a hidden-user chat without one. Every fifth message carries a
// reaction, every fiftieth is a system notice without content.
waproto::HistorySync MakeChunk(int convs, int perConv) {
  waproto::HistorySync h;
  h.set_sync_type(waproto::HistorySync::FULL);
  h.set_chunk_order(1);
  h.set_progress(50);
  for (int c = 0; c < convs; ++c) {
    waproto::Conversation* conv = h.add_conversations();
    int kind = c % 4;
    switch (kind) {
      case 0:
        conv->set_id(PhoneID(c));
        break;
      case 1:
        conv->set_id(GroupID(c));
        conv->set_name(fmt::format("Group {}", c));
        break;
      case 2:
        conv->set_id(LidID(c));
        conv->set_pn_jid(PhoneID(c));
        break;
      default:
        conv->set_id(LidID(c));
        break;
    }
    conv->set_unread_count(c % 3);
    conv->set_mute_end_time(c % 7 == 0 ? 1714640000000 : 0);
    for (int i = 0; i < perConv; ++i) {
      waproto::WebMessageInfo* m = conv->add_messages()->mutable_message();
      waproto::MessageKey* key = m->mutable_key();
      key->set_remote_jid(conv->id());
      key->set_id(fmt::format("3EB0{:06}{:06}", c, i));
      key->set_from_me(i % 3 == 0);
      if (kind == 1 && !key->from_me()) key->set_participant(i % 2 == 0 ? PhoneID(c * 100 + i % 7) : LidID(i % 5));
      m->set_message_timestamp(1714554000 + static_cast<std::uint64_t>(i) * 60);
      m->set_push_name("Someone");
      if (i % 50 == 49) {
        m->set_message_stub_type(20);
        if (kind == 1) key->set_participant(PhoneID(c * 100));
        continue;
      }
      switch (i % 4) {
        case 0:
          m->mutable_message()->set_conversation("see you at the crag on saturday?");
          break;
        case 1:
          m->mutable_message()->mutable_extended_text_message()->set_text("https://example.com/route-topo");
          break;
        case 2:
          m->mutable_message()->mutable_image_message()->set_caption("summit");
          break;
        default:
          m->mutable_message()->set_conversation("ok");
          break;
      }
      if (i % 5 == 0) {
        waproto::Reaction* r = m->add_reactions();
        r->mutable_key()->set_id(fmt::format("3EB1{:06}{:06}", c, i));
        r->mutable_key()->set_from_me(i % 2 == 0);
        if (kind == 1) r->mutable_key()->set_participant(LidID(i % 5));
        r->set_text("👍");
        r->set_sender_timestamp_ms(1714554000000 + static_cast<std::int64_t>(i) * 60000 + 500);
      }
    }
  }
  return h;
}

// The adapter on a session.db in a fresh directory, paired, with the names
// and id mappings a real account would have taught it.
class Env {
 public:
  explicit Env(int convs) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrylink-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    auto c = Open(base::Background(), receiver,
                  Options{.SessionPath = (dir_ / "session.db").string(), .NewLibraryClient = lib_.Factory()});
    if (!c) std::abort();
    client_ = std::move(*c);
    fake = &lib_.newest();
    base::Context ctx = base::Background();
    whatsapp::DeviceInfo info = fake->device().Info();
    info.id = *whatsapp::ParseJID("491700000001:3@s.whatsapp.net");
    info.secret = "secret";
    if (fake->device().Save(ctx, info)) std::abort();
    std::vector<whatsapp::PushNameEntry> names;
    std::vector<whatsapp::LIDMapping> mappings;
    for (int c = 0; c < convs; ++c) {
      if (c % 4 == 0) names.push_back({*whatsapp::ParseJID(PhoneID(c)), fmt::format("Person {}", c)});
      if (c % 4 == 2) {
        mappings.push_back({*whatsapp::ParseJID(LidID(c)), *whatsapp::ParseJID(PhoneID(c))});
        names.push_back({*whatsapp::ParseJID(LidID(c)), fmt::format("Hidden {}", c)});
      }
      if (c % 4 == 3) names.push_back({*whatsapp::ParseJID(LidID(c)), fmt::format("Unknown {}", c)});
    }
    for (int i = 0; i < 5; ++i)
      mappings.push_back({*whatsapp::ParseJID(LidID(i)), *whatsapp::ParseJID(PhoneID(90 + i))});
    if (fake->device().Contacts().PutPushNames(ctx, names)) std::abort();
    if (fake->device().LIDs().PutLIDMappings(ctx, mappings)) std::abort();
  }
  ~Env() {
    (void)client_->Close();
    client_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  SizeReceiver receiver;
  ferrylink::testing::FakeClient* fake = nullptr;

 private:
  std::filesystem::path dir_;
  ferrylink::testing::FakeLibrary lib_;
  std::shared_ptr<Client> client_;
};

void BM_ConvertHistory(benchmark::State& state) {
  const int messages = static_cast<int>(state.range(0));
  const int perConv = static_cast<int>(state.range(1));
  const int convs = messages / perConv;
  Env env(convs);
  const whatsapp::Event chunk = whatsapp::events::HistorySync{MakeChunk(convs, perConv)};
  env.fake->device().contact_lookups = 0;
  env.fake->device().lid_lookups = 0;
  std::uint64_t allocations = bench::Allocations();
  for (auto _ : state) {
    env.fake->Raise(chunk);
    benchmark::DoNotOptimize(env.receiver.messages);
  }
  allocations = bench::Allocations() - allocations;
  double runs = static_cast<double>(state.iterations());
  double converted = runs * messages;
  state.counters["msgs/s"] = benchmark::Counter(converted, benchmark::Counter::kIsRate);
  state.counters["allocs/msg"] = static_cast<double>(allocations) / converted;
  state.counters["contact/conv"] = env.fake->device().contact_lookups / (runs * convs);
  state.counters["id/conv"] = env.fake->device().lid_lookups / (runs * convs);
  state.counters["records"] = static_cast<double>(env.receiver.messages);
  state.counters["chats"] = static_cast<double>(env.receiver.chats);
}

BENCHMARK(BM_ConvertHistory)
    ->ArgNames({"messages", "per_chat"})
    ->Args({1000, 50})
    ->Args({50000, 500})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ferrylink::wa
