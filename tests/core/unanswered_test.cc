/*
 * Checks which chats Unanswered picks at the fixed time kNow and in what order. Both cases build
 * chats from an age, pass them through the filter and compare only the ids, so a failure shows a
 * readable list.
 */
#include "internal/core/unanswered.h"

#include <gtest/gtest.h>

#include "testing/service_fixture.h"

namespace ferrylink::core::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// An absent age leaves LastMessageAt unset, and a negative one puts the message after kNow.
model::Chat Chat(std::string id, std::optional<base::Duration> age, bool fromMe = false) {
  model::Chat c{.Network = "whatsapp", .ChatID = std::move(id), .LastMessageFromMe = fromMe};
  if (age) c.LastMessageAt = kNow - *age;
  return c;
}

std::vector<std::string> Ids(const std::vector<model::Chat>& chats) {
  std::vector<std::string> ids;
  for (const auto& c : chats) ids.push_back(c.ChatID);
  return ids;
}

TEST(UnansweredTest, FiltersWithDefaults) {
  std::vector<model::Chat> in{
      Chat("exactly48h", hours(48)),
      Chat("47h", hours(47)),
      Chat("mine", hours(100), true),
      Chat("none", std::nullopt),
      Chat("future", -minutes(5)),
      Chat("30d", hours(720)),
      Chat("30d+1m", hours(720) + minutes(1)),
  };
  in.push_back(Chat("archived", hours(50)));
  in.back().Archived = true;
  in.push_back(Chat("self", hours(50)));
  in.back().IsSelf = true;
  in.push_back(Chat("group", hours(50)));
  in.back().IsGroup = true;
  in.push_back(Chat("muted", hours(50)));
  in.back().Muted = true;

  // Zero asks for the default limits, both inclusive: 48h passes and 47h does not, 720h passes and
  // one minute more does not.
  EXPECT_EQ(Ids(Unanswered(in, kNow, base::Duration(0), base::Duration(0), false, false)),
            (std::vector<std::string>{"exactly48h", "30d"}));
  // A maximum of -1 lifts the upper limit, which lets "30d+1m" in. Archived and self chats stay
  // out even with both flags set.
  EXPECT_EQ(Ids(Unanswered(in, kNow, base::Duration(0), base::Duration(-1), true, true)),
            (std::vector<std::string>{"exactly48h", "group", "muted", "30d", "30d+1m"}));
  // One tick is not zero, so the default minimum gives way and 47h passes.
  EXPECT_EQ(Ids(Unanswered(in, kNow, base::Duration(1), hours(47), false, false)), (std::vector<std::string>{"47h"}));
  EXPECT_TRUE(Unanswered({}, kNow, base::Duration(0), base::Duration(0), false, false).empty());
}

TEST(UnansweredTest, EqualTimesKeepInputOrder) {
  std::vector<model::Chat> in{Chat("b", hours(50)), Chat("a", hours(50)), Chat("c", hours(49)), Chat("d", hours(50))};
  EXPECT_EQ(Ids(Unanswered(in, kNow, base::Duration(0), base::Duration(0), false, false)),
            (std::vector<std::string>{"c", "b", "a", "d"}));
}

}  // namespace
}  // namespace ferrylink::core::testing
