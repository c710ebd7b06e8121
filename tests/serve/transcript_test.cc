// Transcripts: files of input lines and the exact output lines the loop
// writes for them (tests/serve/testdata/*.txt). The runner feeds one line,
// waits for the output lines that follow it in the file, then feeds the next,
// so that the whole output has one order; at the end it closes the input and
// compares the whole output and the log, and checks every output line
// against docs/protocol.schema.json.
//
// File format, one item per line:
//   # ...          a comment
//   ! read-only    the service refuses writes
//   ! store NAME   seed the store first (see Seed below)
//   ! unchanged    the store must read the same after the transcript
//   > TEXT         an input line, exactly as written after "> "
//   >j "TEXT"      an input line given as a JSON string (for \t, \r, ...)
//   < TEXT         an output line on standard output
//   = TEXT         a log line, in order, after the time and level prefix
//                  is dropped ("level=WARN msg=..." becomes "WARN msg=...")
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/base/sqlite.h"
#include "testing/protocol_check.h"
#include "tests/serve/fixture.h"

namespace ferrylink::serve::testing {
namespace {

struct Step {
  std::string input;
  std::vector<std::string> output;
};

struct Transcript {
  bool readOnly = false;
  bool unchanged = false;
  std::string store;
  std::vector<Step> steps;
  std::vector<std::string> logs;
};

Transcript Load(const std::string& path) {
  Transcript t;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line == "! read-only") {
      t.readOnly = true;
    } else if (line == "! unchanged") {
      t.unchanged = true;
    } else if (line.starts_with("! store ")) {
      t.store = line.substr(8);
    } else if (line.starts_with(">j ")) {
      t.steps.push_back({nlohmann::json::parse(line.substr(3)).get<std::string>(), {}});
    } else if (line.starts_with("> ") || line == ">") {
      t.steps.push_back({line.size() > 2 ? line.substr(2) : "", {}});
    } else if (line.starts_with("< ")) {
      EXPECT_FALSE(t.steps.empty()) << path << ": output before any input: " << line;
      if (!t.steps.empty()) t.steps.back().output.push_back(line.substr(2));
    } else if (line.starts_with("= ")) {
      t.logs.push_back(line.substr(2));
    } else {
      ADD_FAILURE() << path << ": cannot read line: " << line;
    }
  }
  return t;
}

class TranscriptTest : public LoopTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Rows written straight into store.db, as a store written elsewhere
  // (another version, a restored backup) may hold them.
  void Exec(std::string_view sql) {
    auto db = base::sqlite::DB::Open(store::DSN(dir_.File("store.db")));
    ASSERT_TRUE(db) << db.error().message();
    auto r = (*db)->Exec(base::Background(), sql);
    ASSERT_TRUE(r) << r.error().message();
    (void)(*db)->Close();
  }

  void Seed(const std::string& name) {
    if (name == "basic") {
      // Alice: a one-to-one chat waiting for a reply, with an earlier turn of
      // the user; Team: an archived, muted group; Bob: a nameless chat
      // without messages.
      Exec(R"(INSERT INTO chats VALUES ('15550001111@s.whatsapp.net', 'Alice', 0, 0, 0, 2);
              INSERT INTO chats VALUES ('120363000000000001@g.us', 'Team', 1, 1, -1, 0);
              INSERT INTO chats VALUES ('15550002222@s.whatsapp.net', '', 0, 0, 0, 0);
              INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A1', '15550000001@s.whatsapp.net', 1,
                                           1714471200000, 'text', 'morning');
              INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A2', '15550001111@s.whatsapp.net', 0,
                                           1714555800250, 'text', 'fish <&> chips');
              INSERT INTO messages VALUES ('15550001111@s.whatsapp.net', 'A3', '15550001111@s.whatsapp.net', 0,
                                           1714644000000, 'media', '');
              INSERT INTO messages VALUES ('120363000000000001@g.us', 'G1', '15550003333@s.whatsapp.net', 0,
                                           1714723200000, 'text', 'standup');)");
    } else if (name == "far") {
      // Message times at the edges: year 1, 2024 and year 9000, in Unix
      // milliseconds as store.db keeps them.
      Exec(R"(INSERT INTO chats VALUES ('15550004444@s.whatsapp.net', 'Far', 0, 0, 0, 0);
              INSERT INTO messages VALUES ('15550004444@s.whatsapp.net', 'F1', '15550004444@s.whatsapp.net', 0,
                                           -62135596800000, 'text', 'ancient');
              INSERT INTO messages VALUES ('15550004444@s.whatsapp.net', 'F2', '15550004444@s.whatsapp.net', 0,
                                           1714555800000, 'text', 'now');
              INSERT INTO messages VALUES ('15550004444@s.whatsapp.net', 'F3', '15550004444@s.whatsapp.net', 0,
                                           221845392000000, 'text', 'future');)");
    } else {
      ADD_FAILURE() << "no store named " << name;
    }
  }

  // Everything the store holds, as JSON.
  std::string Dump() {
    auto chats = store_->ListChats(base::Background(), true, 0);
    EXPECT_TRUE(chats) << chats.error().message();
    if (!chats) return "";
    base::JsonWriter w;
    w.BeginArray();
    for (const model::Chat& c : *chats) {
      model::WriteJson(w, c);
      auto messages = store_->GetMessages(base::Background(), c.ChatID, 1000, std::nullopt);
      EXPECT_TRUE(messages) << messages.error().message();
      if (messages) model::WriteJson(w, *messages);
    }
    w.EndArray();
    return w.Take();
  }
};

TEST_P(TranscriptTest, WritesExactlyTheExpectedLines) {
  Transcript t = Load(std::string(FERRYLINK_TESTDATA) + "/" + GetParam());
  if (!t.store.empty()) Seed(t.store);
  if (t.readOnly) MakeService(true);
  const std::string before = Dump();

  Start();
  std::vector<std::string> want;
  std::string requests;
  for (const Step& step : t.steps) {
    requests += step.input + "\n";
    input_->Push(step.input + "\n");
    want.insert(want.end(), step.output.begin(), step.output.end());
    ASSERT_TRUE(out_.WaitForLines(want.size())) << "waiting after input " << step.input << "\ngot:\n" << out_.str();
  }
  input_->Close();
  EXPECT_EQ(Finish(), base::Error());
  EXPECT_EQ(Out(), want);
  std::string output;
  for (const std::string& line : Out()) output += line + "\n";
  EXPECT_EQ(ferrylink::testing::ProtocolFaults(FERRYLINK_SOURCE_DIR, output, requests), "");

  std::vector<std::string> logs;
  for (std::string line : Logs()) {
    const std::string prefix = "time=2024-05-10T12:00:00.000Z level=";
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    logs.push_back(line.substr(prefix.size()));
  }
  EXPECT_EQ(logs, t.logs);
  if (t.unchanged) {
    EXPECT_EQ(Dump(), before);
  }
}

std::vector<std::string> TranscriptFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(FERRYLINK_TESTDATA)) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Files, TranscriptTest, ::testing::ValuesIn(TranscriptFiles()), [](const auto& info) {
  std::string name = info.param.substr(0, info.param.size() - 4);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
}  // namespace ferrylink::serve::testing
