// History chunks with fake library clients: the whole batch each chunk
// becomes, the log records of what was skipped, and how often the stores
// are asked.
#include <gtest/gtest.h>

#include <any>

#include "tests/wa/fixture.h"
#include "tests/whatsapp/proto_text.h"

namespace ferrylink::wa::testing {
namespace {

namespace events = whatsapp::events;
using Lines = std::vector<std::string>;
using whatsapp::testing::Parse;

// The batch as lines: "chat <update>" for each chat, then "msg <message>"
// for each message.
Lines Describe(const model::HistoryBatch& b) {
  // Starts with sync type, chunk order and progress, as in "recent 2 40". The later calls name the
  // namespace because this function hides the overloads for single chats and messages that lie
  // outside the unnamed namespace.
  Lines out{fmt::format("{} {} {}", b.SyncType, b.ChunkOrder, b.Progress)};
  for (const auto& c : b.Chats) out.push_back("chat " + testing::Describe(c));
  for (const auto& m : b.Messages) out.push_back("msg " + testing::Describe(m));
  return out;
}

// Ana has a saved name, Chloe's phone number is known for her hidden-user id
// and her push name is kept under that id, Dan is known only by his
// hidden-user id.
class HistoryTest : public FakeAdapterTest {
 protected:
  void SetUp() override {
    FakeAdapterTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Pair());
    base::Context ctx = base::Background();
    whatsapp::Device& dev = fake().Store();
    ASSERT_FALSE(dev.Contacts().PutContactName(ctx, J("15550100001@s.whatsapp.net"), "Ana", "Ana Costa"));
    // Both push names lie under hidden-user ids, but only Chloe gets a mapping. Her chat is
    // therefore reported under her phone number with a name found through the other id, while
    // Dan's keeps its lid id.
    std::vector<whatsapp::PushNameEntry> push{{J("200000000000003@lid"), "Chloe"}, {J("200000000000004@lid"), "Dan"}};
    ASSERT_FALSE(dev.Contacts().PutPushNames(ctx, push));
    whatsapp::LIDMapping chloe{J("200000000000003@lid"), J("15550100003@s.whatsapp.net")};
    ASSERT_FALSE(dev.LIDs().PutLIDMappings(ctx, {&chloe, 1}));
  }

  // Raises the chunk and returns its batch as lines.
  Lines Convert(const std::string& chunk) {
    std::size_t before = rec_.batches().size();
    fake().Raise(events::HistorySync{Parse<waproto::HistorySync>(chunk)});
    // Must be taken even though only a failure prints it: left in the queue, it would be what the
    // next call reads as its own summary.
    std::string summary = rec_.Next();
    auto batches = rec_.batches();
    // Exactly one new batch per chunk is required. The failure is non-fatal because the ASSERT
    // macros return without a value and cannot be used in a function that returns one; the empty
    // list then makes the caller's comparison fail as well.
    if (batches.size() != before + 1) {
      ADD_FAILURE() << "no batch for the chunk: " << summary;
      return {};
    }
    return Describe(batches.back());
  }
};

// Message times are in seconds, reaction times in milliseconds. The first conversation mixes
// usable entries with ones to leave out: a reaction with empty text, one without a time, an edit,
// a revoke, a record without key and an empty one. The second has a hidden-user id and the largest
// unsigned 64-bit number as its mute end. The group adds stubs with and without a participant. An
// unparsable id and the status broadcast follow, and the last three conversations hold no messages
// and differ in where a name can come from.
constexpr char kChunk[] = R"pb(
  sync_type: RECENT
  chunk_order: 2
  progress: 40
  conversations {
    id: "15550100001@s.whatsapp.net"
    archived: true
    unread_count: 2
    messages {
      message {
        key { id: "A1" }
        message { conversation: "hi" }
        message_timestamp: 1714554000
        reactions {
          key { id: "R1" from_me: true }
          text: "👍"
          sender_timestamp_ms: 1714554060000
        }
        reactions {
          key { id: "R2" }
          text: "❤"
          sender_timestamp_ms: 1714554070000
        }
        reactions {
          key { id: "R3" }
          text: ""
          sender_timestamp_ms: 1714554080000
        }
        reactions {
          key { id: "R4" }
          text: "😮"
        }
      }
    }
    messages {
      message {
        key { id: "A2" from_me: true }
        message { extended_text_message { text: "hello" } }
        message_timestamp: 1714554120
      }
    }
    messages {
      message {
        key { id: "A3" }
        message_timestamp: 1714554180
        message {
          protocol_message {
            key { id: "A1" }
            type: MESSAGE_EDIT
            edited_message { conversation: "hi!" }
          }
        }
      }
    }
    messages {
      message {
        key { id: "A4" }
        message {
          protocol_message {
            key { id: "A2" }
            type: REVOKE
          }
        }
        message_timestamp: 1714554240
      }
    }
    messages {
      message {
        message { conversation: "a record without key" }
        message_timestamp: 1714554300
      }
    }
    messages {}
  }
  conversations {
    id: "200000000000003@lid"
    pn_jid: "15550100003@s.whatsapp.net"
    mute_end_time: 18446744073709551615
    unread_count: 1
    messages {
      message {
        key { id: "L1" }
        message { conversation: "from a hidden id" }
        message_timestamp: 1714557600
      }
    }
    messages {
      message {
        key { id: "L2" }
        message { image_message {} }
        message_timestamp: 1714557660
      }
    }
  }
  conversations {
    id: "120363000000000001@g.us"
    name: "Climbing crew"
    mute_end_time: 1700000000000
    messages {
      message {
        key { id: "G1" participant: "15550100002:7@s.whatsapp.net" }
        message { image_message { caption: "summit" } }
        message_timestamp: 1714557700
        reactions {
          key { id: "GR1" participant: "200000000000003:2@lid" }
          text: "+1"
          sender_timestamp_ms: 1714557700500
        }
      }
    }
    messages {
      message {
        key { id: "G2" }
        message_stub_type: 27
        message_timestamp: 1714557800
        message_stub_parameters: "15550100002@s.whatsapp.net"
      }
    }
    messages {
      message {
        key { id: "G3" participant: "15550100002@s.whatsapp.net" }
        message_stub_type: 20
        message_timestamp: 1714557900
      }
    }
    messages {
      message {
        key { id: "G4" participant: "15550100002@s.whatsapp.net" }
        message_timestamp: 1714558000
      }
    }
    messages {
      message {
        key { id: "G5" participant: "15550100002@s.whatsapp.net" }
        message_timestamp: 1714558100
        message { sender_key_distribution_message { group_id: "g" } }
      }
    }
  }
  conversations {
    id: "not-a-jid"
    messages {
      message {
        key { id: "X1" }
        message { conversation: "lost" }
      }
    }
  }
  conversations {
    id: "status@broadcast"
    messages {
      message {
        key { id: "S1" participant: "15550100001@s.whatsapp.net" }
        message { conversation: "story" }
      }
    }
  }
  conversations { id: "200000000000004@lid" display_name: "" }
  conversations { id: "120363000000000002@g.us" }
  conversations { id: "15550100005@s.whatsapp.net" name: "" display_name: "Eve (work)" }
)pb";

// Reactions become messages of their own, directly after the one they belong to. Edits and revokes
// in history are not applied: A1 keeps "hi" although A3 changes it, and A2 stays although A4
// revokes it. The mute end 18446744073709551615 is -1 as a signed number and is reported as that;
// 1700000000000 is cut to seconds. A name comes from the chunk where it has a non-empty one, else
// from the stores, as with "Ana Costa" and "Dan". GR1's 1714557700500 keeps its half second as
// 10:01:40.5.
TEST_F(HistoryTest, AChunkBecomesOneBatchInChunkOrder) {
  EXPECT_EQ(Convert(kChunk),
            (Lines{
                "recent 2 40",
                "chat 15550100001@s.whatsapp.net name=\"Ana Costa\" archived=true muted_until=0 "
                "unread=2",
                "chat 15550100003@s.whatsapp.net name=\"Chloe\" archived=false muted_until=-1 unread=1",
                "chat 120363000000000001@g.us group name=\"Climbing crew\" archived=false "
                "muted_until=1700000000 unread=0",
                "chat 200000000000004@lid name=\"Dan\" archived=false muted_until=0 unread=0",
                "chat 120363000000000002@g.us group archived=false muted_until=0 unread=0",
                "chat 15550100005@s.whatsapp.net name=\"Eve (work)\" archived=false muted_until=0 "
                "unread=0",
                "msg 15550100001@s.whatsapp.net A1 from 15550100001@s.whatsapp.net "
                "2024-05-01T09:00:00Z text \"hi\"",
                "msg 15550100001@s.whatsapp.net R1 from 15550100000@s.whatsapp.net me "
                "2024-05-01T09:01:00Z reaction \"👍\"",
                "msg 15550100001@s.whatsapp.net R2 from 15550100001@s.whatsapp.net "
                "2024-05-01T09:01:10Z reaction \"❤\"",
                "msg 15550100001@s.whatsapp.net A2 from 15550100000@s.whatsapp.net me "
                "2024-05-01T09:02:00Z text \"hello\"",
                "msg 15550100003@s.whatsapp.net L1 from 15550100003@s.whatsapp.net "
                "2024-05-01T10:00:00Z text \"from a hidden id\"",
                "msg 15550100003@s.whatsapp.net L2 from 15550100003@s.whatsapp.net "
                "2024-05-01T10:01:00Z media \"\"",
                "msg 120363000000000001@g.us G1 from 15550100002@s.whatsapp.net "
                "2024-05-01T10:01:40Z media \"summit\"",
                "msg 120363000000000001@g.us GR1 from 15550100003@s.whatsapp.net "
                "2024-05-01T10:01:40.5Z reaction \"+1\"",
                "msg 120363000000000001@g.us G3 from 15550100002@s.whatsapp.net "
                "2024-05-01T10:05:00Z system \"\"",
            }));
  // The two unparsable entries are the record without key and the conversation "not-a-jid", whose
  // message X1 is not counted on its own. G2 is the stub without sender. The empty record, G4, G5
  // and the status broadcast leave no trace in the log.
  EXPECT_EQ(LogLines(), (Lines{
                            "level=DEBUG msg=\"history sync: skipped system stubs without sender\" count=1",
                            "level=WARN msg=\"history sync: skipped unparsable entries\" count=2 "
                            "first_err=\"parse web message: record has no message key\"",
                        }));
}

// A chunk without conversations still reaches the receiver as a batch, so its order and progress
// are not lost. An unset type reads as initial_bootstrap, and one the adapter has no name for, 7,
// is printed as its number.
TEST_F(HistoryTest, SyncTypesAndEmptyChunks) {
  EXPECT_EQ(Convert(""), Lines{"initial_bootstrap 0 0"});
  EXPECT_EQ(Convert("sync_type: FULL chunk_order: 3 progress: 100"), Lines{"full 3 100"});
  EXPECT_EQ(Convert("sync_type: 7 chunk_order: 1"), Lines{"7 1 0"});
  EXPECT_EQ(LogLines(), Lines{});
}

// A conversation with a bad id raises the count but supplies no error text, so first_err is empty
// here. In kChunk the same kind of failure does not show this, because the record without key
// supplies the text.
TEST_F(HistoryTest, AnUnparsableConversationAloneLeavesTheFirstErrorEmpty) {
  EXPECT_EQ(Convert(R"pb(conversations { id: "no-at-sign" })pb"), Lines{"initial_bootstrap 0 0"});
  EXPECT_EQ(LogLines(), Lines{"level=WARN msg=\"history sync: skipped unparsable entries\" count=1 first_err=\"\""});
}

TEST_F(HistoryTest, TheFirstOfSeveralParseErrorsIsLogged) {
  // Makes the fake client fail to parse the messages it is given. B2 is a stub without sender and
  // is sorted out before a parse failure can count, so three failures remain, B1, B3 and B4,
  // logged as one line.
  fake().parse_error = base::Error::New("parse web message: broken record");
  Lines batch = Convert(R"pb(
    conversations {
      id: "15550100001@s.whatsapp.net"
      name: "Ana"
      messages {
        message {
          key { id: "B1" }
          message { conversation: "a" }
        }
      }
      messages {
        message {
          key { id: "B2" }
          message_stub_type: 2
        }
      }
      messages {
        message {
          key { id: "B3" }
          message { conversation: "c" }
        }
      }
      messages {
        message {
          key { id: "B4" }
          message { conversation: "d" }
        }
      }
    })pb");
  // The chat survives the loss of all its messages. Its name also shows the precedence: the
  // chunk's "Ana" is used, not the stored "Ana Costa".
  EXPECT_EQ(batch, (Lines{"initial_bootstrap 0 0",
                          "chat 15550100001@s.whatsapp.net name=\"Ana\" archived=false muted_until=0 unread=0"}));
  EXPECT_EQ(LogLines(), (Lines{
                            "level=DEBUG msg=\"history sync: skipped system stubs without sender\" count=1",
                            "level=WARN msg=\"history sync: skipped unparsable entries\" count=3 "
                            "first_err=\"parse web message: broken record\"",
                        }));
}

// The preparer the adapter gives its library client converts a chunk ahead
// into the very batch the chunk becomes in turn; a chunk raised with what
// was prepared reaches the receiver as that batch, without a second
// conversion (no look-up in the stores).
TEST_F(HistoryTest, APreparedChunkIsTheBatchItBecomesAndIsNotConvertedAgain) {
  auto prepare = lib_.newestOptions().prepare_history;
  ASSERT_TRUE(prepare);
  std::any prepared = prepare(events::HistorySync{Parse<waproto::HistorySync>(kChunk)});
  const auto* ahead = std::any_cast<model::HistoryBatch>(&prepared);
  ASSERT_NE(ahead, nullptr);
  EXPECT_EQ(Describe(*ahead), Convert(kChunk));

  // Prepared from another chunk than the one it is raised with, which makes visible the one that
  // was used: "full 3 0" if the prepared batch is taken, "recent 2 40" if kChunk is converted
  // again.
  std::any other = prepare(events::HistorySync{Parse<waproto::HistorySync>("sync_type: FULL chunk_order: 3")});
  FakeDevice& dev = fake().device();
  // Reset after both calls to prepare and the Convert above, whose look-ups would otherwise be
  // counted.
  dev.contact_lookups = 0;
  dev.lid_lookups = 0;
  std::size_t before = rec_.batches().size();
  fake().Raise(events::HistorySync{Parse<waproto::HistorySync>(kChunk), std::move(other)});
  rec_.Next();
  auto batches = rec_.batches();
  ASSERT_EQ(batches.size(), before + 1);
  EXPECT_EQ(Describe(batches.back()), Lines{"full 3 0"});
  EXPECT_EQ(dev.contact_lookups, 0);
  EXPECT_EQ(dev.lid_lookups, 0);
}

// One name look-up per conversation and one id look-up per hidden-user id,
// however many messages the conversations hold.
TEST_F(HistoryTest, LookUpsPerConversationNotPerMessage) {
  std::string chunk;
  // Chloe's conversation comes last, but each reaction is from her, so her phone number is already
  // known when her own conversation is reached. The message ids take the first four characters of
  // the chat's id, so Dan's and Chloe's both start with "2000" and repeat, for instance 2000-0; in
  // different chats both must be kept.
  for (std::string conv : {"15550100001@s.whatsapp.net", "200000000000004@lid", "200000000000003@lid"}) {
    chunk += "conversations { id: \"" + conv + "\"";
    for (int i = 0; i < 100; ++i) {
      chunk += fmt::format(R"( messages {{ message {{ key {{ id: "{}-{}" }} message {{ conversation: "x" }}
                               message_timestamp: 1714554000
                               reactions {{ key {{ id: "{}-r{}" participant: "200000000000003@lid" }} text: "+1"
                                           sender_timestamp_ms: 1714554000001 }} }} }})",
                           conv.substr(0, 4), i, conv.substr(0, 4), i);
    }
    chunk += " }";
  }
  FakeDevice& dev = fake().device();
  dev.contact_lookups = 0;
  dev.lid_lookups = 0;
  Lines batch = Convert(chunk);
  // One header, three chats, and 100 messages with one reaction each per conversation make 604
  // lines. Fatal, because the lines are indexed next. With a look-up for each reaction, the id
  // count below would be at least 300 instead of 4.
  ASSERT_EQ(batch.size(), 1u + 3u + 600u);
  EXPECT_EQ(batch[1], "chat 15550100001@s.whatsapp.net name=\"Ana Costa\" archived=false muted_until=0 unread=0");
  EXPECT_EQ(batch[2], "chat 200000000000004@lid name=\"Dan\" archived=false muted_until=0 unread=0");
  EXPECT_EQ(batch[3], "chat 15550100003@s.whatsapp.net name=\"Chloe\" archived=false muted_until=0 unread=0");
  // Contacts: Ana's saved name; Dan's push name; Chloe's phone number (no
  // name there), then her hidden-user id.
  EXPECT_EQ(dev.contact_lookups, 4);
  // Ids: Ana's hidden-user id (none known) for her name; Chloe's phone
  // number, once for every reaction and her conversation; Dan's phone number
  // (none known); Chloe's hidden-user id for her name.
  EXPECT_EQ(dev.lid_lookups, 4);
}

}  // namespace
}  // namespace ferrylink::wa::testing
