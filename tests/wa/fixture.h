// The adapter on a real session.db in a temporary directory, with fake
// library clients, a recording receiver and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/logging/logging.h"
#include "internal/wa/client.h"
#include "testing/fake_wa_client.h"
#include "testing/temp_dir.h"
#include "tests/wa/recorder.h"
#include "whatsapp/jid.h"

namespace ferrylink::wa::testing {

using ferrylink::testing::FakeClient;
using ferrylink::testing::FakeDevice;
using ferrylink::testing::FakeLibrary;

inline constexpr char kOwn[] = "15550100000:3@s.whatsapp.net";
inline constexpr char kOwnLid[] = "100000000000001:3@lid";

inline whatsapp::JID J(std::string_view text) {
  auto id = whatsapp::ParseJID(text);
  EXPECT_TRUE(id) << text;
  return id.value_or(whatsapp::JID{});
}

class FakeAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenAdapter()); }
  void TearDown() override {
    if (c_) {
      EXPECT_FALSE(c_->Close());
    }
  }

  Options DefaultOptions() {
    return Options{
        .SessionPath = dir_.File("session.db"),
        .Log = logging::NewTo(
            log_, logging::kDebug, [] { return *base::ParseRFC3339("2024-05-01T09:30:00Z"); }, base::TimeZone::Utc()),
        .LibraryLogLevel = logging::kWarn,
        .NewLibraryClient = lib_.Factory()};
  }
  void OpenAdapter() { OpenAdapter(DefaultOptions()); }
  void OpenAdapter(Options opt) {
    auto c = Open(base::Background(), rec_, std::move(opt));
    ASSERT_TRUE(c) << c.error().message();
    c_ = std::move(*c);
  }

  // The current fake client (the one the adapter made last).
  FakeClient& fake() { return lib_.newest(); }

  // Pairs the current device as kOwn (and kOwnLid) through a pairing task.
  void Pair(bool withLid = true) {
    ASSERT_FALSE(c_->StartPairing(base::Background()));
    ASSERT_TRUE(fake().PairAs(J(kOwn), withLid ? J(kOwnLid) : whatsapp::JID{}));
    ASSERT_EQ(rec_.Next(), "paired");
  }

  // Raises `ev` on the current client, then a Connected marker, and returns
  // what the receiver got for `ev` alone: everything before the marker.
  std::vector<std::string> ReportsOf(const whatsapp::Event& ev) {
    fake().Raise(ev);
    fake().Raise(whatsapp::events::Connected{});
    std::vector<std::string> out;
    for (std::string line = rec_.Next(); line != "connected" && line != "nothing"; line = rec_.Next()) {
      out.push_back(line);
    }
    return out;
  }

  // The captured log lines without their (fixed) time field.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kTime = "time=2024-05-01T09:30:00.000Z ";
      if (line.starts_with(kTime)) line.erase(0, kTime.size());
      out.push_back(line);
    }
    return out;
  }

  ferrylink::testing::TempDir dir_;
  base::BufferWriter log_;
  Recorder rec_;
  FakeLibrary lib_;
  std::shared_ptr<Client> c_;  // last: closed before the parts it uses go
};

}  // namespace ferrylink::wa::testing
