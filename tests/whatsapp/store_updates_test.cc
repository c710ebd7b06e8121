/*
 * Feeds events to UpdateStores and reads back what the device's contact and LID stores then hold.
 * Each test gets a fresh container with one saved device; Apply passes in an event, while Contact
 * and PN query the same device.
 */
#include "whatsapp/store_updates.h"

#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "tests/whatsapp/memory_container.h"
#include "tests/whatsapp/proto_text.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink::whatsapp {
namespace {

using testing::Parse;

class UpdateStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside the helper returns only from the helper, so the wrapper is what
    // stops SetUp before container_ is dereferenced.
    ASSERT_NO_FATAL_FAILURE(testing::OpenMemoryContainer(db_, container_));
    dev_ = container_->NewDevice();
    // The save gives the device an ID. An unpaired device drops contact writes, so without it the
    // lookups would find nothing.
    ASSERT_FALSE(dev_->Save(ctx_, DeviceInfo{.id = JID{"1", 2, "s.whatsapp.net"}}));
  }

  void Apply(const Event& ev) { ASSERT_FALSE(UpdateStores(*dev_, ev)); }
  // The results are dereferenced unchecked, so the text must parse. An unknown contact comes back
  // with found false, not as an error.
  ContactInfo Contact(const char* jid) { return *dev_->Contacts().GetContact(ctx_, *ParseJID(jid)); }
  std::string PN(const char* lid) { return dev_->LIDs().GetPNForLID(ctx_, *ParseJID(lid))->String(); }

  base::Context ctx_;
  // Members are destroyed in reverse order, so the device and container go before the database.
  std::unique_ptr<base::sqlite::DB> db_;
  std::unique_ptr<Container> container_;
  std::shared_ptr<Device> dev_;
};

TEST_F(UpdateStoresTest, MessageTeachesNamesAndMapping) {
  events::Message in;
  in.info = {.chat = *ParseJID("77@lid"),
             .sender = *ParseJID("77@lid"),
             .sender_alt = *ParseJID("15550000077@s.whatsapp.net"),
             .push_name = "Kim",
             .verified_business_name = "Kim Co"};
  Apply(in);
  // Both names are filed under the sender's own address, here the LID, not under sender_alt.
  EXPECT_EQ(Contact("77@lid"), (ContactInfo{true, "", "", "Kim", "Kim Co"}));
  EXPECT_EQ(PN("77@lid"), "15550000077@s.whatsapp.net");

  // The user's own messages say nothing about contacts.
  events::Message own;
  own.info = {.sender = *ParseJID("1@s.whatsapp.net"), .is_from_me = true, .push_name = "Me"};
  Apply(own);
  EXPECT_FALSE(Contact("1@s.whatsapp.net").found);
}

TEST_F(UpdateStoresTest, HistoryChunkTeachesPushNamesAndMappings) {
  // Mappings come from three places: the explicit list, a LID conversation naming its pn_jid, and
  // a phone number conversation naming its lid_jid. The "garbage" entry must not make the call
  // fail or keep Bob's name from being stored.
  Apply(events::HistorySync{Parse<waproto::HistorySync>(R"(
    sync_type: PUSH_NAME
    pushnames { id: "15550000002@s.whatsapp.net" pushname: "Bob" }
    pushnames { id: "garbage" pushname: "X" }
    phone_number_to_lid_mappings { pn_jid: "15550000002@s.whatsapp.net" lid_jid: "22@lid" }
    conversations { id: "33@lid" pn_jid: "15550000003@s.whatsapp.net" }
    conversations { id: "15550000004@s.whatsapp.net" lid_jid: "44@lid" })")});
  EXPECT_EQ(Contact("15550000002@s.whatsapp.net").push_name, "Bob");
  EXPECT_EQ(PN("22@lid"), "15550000002@s.whatsapp.net");
  EXPECT_EQ(PN("33@lid"), "15550000003@s.whatsapp.net");
  EXPECT_EQ(PN("44@lid"), "15550000004@s.whatsapp.net");
}

TEST_F(UpdateStoresTest, PushNameContactAndLogout) {
  Apply(events::PushName{*ParseJID("15550000005@s.whatsapp.net"), "Eve"});
  Apply(events::Contact{.jid = *ParseJID("15550000005@s.whatsapp.net"),
                        .action = Parse<waproto::ContactAction>(R"(full_name: "Eve Adams" first_name: "Eve"
                                                                    lid_jid: "55@lid")")});
  // The last "Eve" is the push name from the earlier event, which the contact change must leave in
  // place.
  EXPECT_EQ(Contact("15550000005@s.whatsapp.net"), (ContactInfo{true, "Eve", "Eve Adams", "Eve", ""}));
  EXPECT_EQ(PN("55@lid"), "15550000005@s.whatsapp.net");

  Apply(events::LoggedOut{.on_connect = false, .reason = 401});
  EXPECT_FALSE(dev_->ID());
  // With the row deleted, the container still returns a device, but one without an ID.
  auto stored = container_->GetFirstDevice(ctx_);
  ASSERT_TRUE(stored);
  EXPECT_FALSE((*stored)->ID());
}

}  // namespace
}  // namespace ferrylink::whatsapp
