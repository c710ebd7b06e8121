#include "whatsapp/sqlstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/private_dir.h"
#include "internal/store/store.h"
#include "testing/temp_dir.h"

namespace ferrylink::whatsapp {
namespace {

namespace sql = base::sqlite;

class SQLStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("session.db");
    auto db = sql::DB::Open(store::DSN(path_));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }

  std::unique_ptr<Container> Upgraded() {
    auto c = NewSQLContainer(*db_, "sqlite", nullptr);
    EXPECT_TRUE(c);
    EXPECT_FALSE((*c)->Upgrade(ctx_)) << "upgrade";
    return std::move(*c);
  }

  std::int64_t Count(const std::string& query) {
    std::int64_t n = -1;
    EXPECT_FALSE(db_->QueryRow(ctx_, query).Scan(n)) << query;
    return n;
  }

  static DeviceInfo Paired() {
    return DeviceInfo{.id = JID{"15550000001", 7, "s.whatsapp.net"},
                      .lid = JID{"900001", 0, "lid"},
                      .push_name = "Ann",
                      .business_name = "Ann's Bakery",
                      .secret = std::string("s\0cret", 6),
                      .identity = std::string(32, '\x01'),
                      .service_key = std::string(32, '\x02')};
  }

  base::Context ctx_;
  ferrylink::testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<sql::DB> db_;
};

TEST_F(SQLStoreTest, UpgradeIsIdempotent) {
  auto c = Upgraded();
  ASSERT_FALSE(c->Upgrade(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM wa_version"), 1);
  EXPECT_EQ(Count("SELECT version FROM wa_version"), kSessionSchemaVersion);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('wa_device', 'wa_contacts', 'wa_lid_map')"), 3);
}

TEST_F(SQLStoreTest, MigratesFromVersionOne) {
  // The tables as the first version of the library left them.
  ASSERT_TRUE(db_->Exec(ctx_, R"sql(
CREATE TABLE wa_version (version INTEGER NOT NULL);
INSERT INTO wa_version VALUES (1);
CREATE TABLE wa_device (jid TEXT PRIMARY KEY, lid TEXT NOT NULL DEFAULT '', push_name TEXT NOT NULL DEFAULT '',
  secret BLOB NOT NULL, identity BLOB NOT NULL);
CREATE TABLE wa_contacts (our_jid TEXT NOT NULL REFERENCES wa_device(jid) ON DELETE CASCADE,
  their_jid TEXT NOT NULL, first_name TEXT NOT NULL DEFAULT '', full_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '', PRIMARY KEY (our_jid, their_jid));
INSERT INTO wa_device VALUES ('15550000001:7@s.whatsapp.net', '900001@lid', 'Ann', x'0102', x'0304');
INSERT INTO wa_contacts VALUES ('15550000001:7@s.whatsapp.net', '15550000002@s.whatsapp.net', 'Bob', 'Bob Stone', 'bobby');
)sql"));
  auto c = Upgraded();
  EXPECT_EQ(Count("SELECT version FROM wa_version"), kSessionSchemaVersion);

  auto dev = c->GetFirstDevice(ctx_);
  ASSERT_TRUE(dev) << dev.error().message();
  DeviceInfo info = (*dev)->Info();
  EXPECT_EQ(info.id->String(), "15550000001:7@s.whatsapp.net");
  EXPECT_EQ(info.lid.String(), "900001@lid");
  EXPECT_EQ(info.push_name, "Ann");
  EXPECT_EQ(info.secret, "\x01\x02");
  EXPECT_EQ(info.identity, "\x03\x04");
  EXPECT_EQ(info.service_key, "") << "nothing pinned yet: the first connection pins the key";

  auto bob = (*dev)->Contacts().GetContact(ctx_, JID{"15550000002", 0, "s.whatsapp.net"});
  ASSERT_TRUE(bob);
  EXPECT_EQ(*bob, (ContactInfo{true, "Bob", "Bob Stone", "bobby", ""}));
  // The tables of version 2 work.
  LIDMapping m{JID{"900002", 0, "lid"}, JID{"15550000002", 0, "s.whatsapp.net"}};
  ASSERT_FALSE((*dev)->LIDs().PutLIDMappings(ctx_, {&m, 1}));
  ASSERT_FALSE((*dev)->Contacts().PutBusinessName(ctx_, m.pn, "Stone Ltd"));
  EXPECT_EQ((*dev)->Contacts().GetContact(ctx_, m.pn)->business_name, "Stone Ltd");
}

TEST_F(SQLStoreTest, RefusesNewerSchemaAndOtherDialects) {
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE wa_version (version INTEGER NOT NULL); INSERT INTO wa_version VALUES (9)"));
  auto c = NewSQLContainer(*db_, "sqlite", nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Upgrade(ctx_).message(),
            "session.db: upgrade to version 1: session db has version 9, newer than this library's 3");
  auto pg = NewSQLContainer(*db_, "postgres", nullptr);
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().message(), "unsupported dialect \"postgres\"");
}

TEST_F(SQLStoreTest, DeviceSaveLoadDelete) {
  auto c = Upgraded();
  auto fresh = c->GetFirstDevice(ctx_);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->ID());
  EXPECT_EQ((*fresh)->Info().identity.size(), 32u);
  EXPECT_NE(c->NewDevice()->Info().identity, c->NewDevice()->Info().identity);

  ASSERT_FALSE((*fresh)->Save(ctx_, Paired()));
  EXPECT_EQ((*fresh)->ID(), Paired().id);
  EXPECT_EQ((*fresh)->LID(), Paired().lid);

  // A second container on the same file finds the device as saved.
  auto again = Upgraded()->GetFirstDevice(ctx_);
  ASSERT_TRUE(again);
  DeviceInfo got = (*again)->Info();
  DeviceInfo want = Paired();
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.lid, want.lid);
  EXPECT_EQ(got.push_name, want.push_name);
  EXPECT_EQ(got.business_name, want.business_name);
  EXPECT_EQ(got.secret, want.secret);
  EXPECT_EQ(got.identity, want.identity);
  EXPECT_EQ(got.service_key, want.service_key);

  PushNameEntry name{JID{"15550000002", 0, "s.whatsapp.net"}, "bobby"};
  LIDMapping m{JID{"900002", 0, "lid"}, name.jid};
  ASSERT_FALSE((*again)->Contacts().PutPushNames(ctx_, {&name, 1}));
  ASSERT_FALSE((*again)->LIDs().PutLIDMappings(ctx_, {&m, 1}));

  ASSERT_FALSE((*again)->Delete(ctx_));
  EXPECT_FALSE((*again)->ID());
  EXPECT_EQ((*again)->Info().identity, want.identity);
  EXPECT_EQ(Count("SELECT (SELECT COUNT(*) FROM wa_device) + (SELECT COUNT(*) FROM wa_contacts) + "
                  "(SELECT COUNT(*) FROM wa_lid_map)"),
            0);
  auto after = c->GetFirstDevice(ctx_);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)->ID());
  // Deleting an unsaved device is not an error.
  EXPECT_FALSE((*after)->Delete(ctx_));
}

TEST_F(SQLStoreTest, ContactsAndIdMappings) {
  auto c = Upgraded();
  std::shared_ptr<Device> dev = c->NewDevice();
  const JID bob{"15550000002", 0, "s.whatsapp.net"};
  const JID bob_device{"15550000002", 3, "s.whatsapp.net"};
  const JID bob_lid{"900002", 0, "lid"};

  // An unpaired device keeps nothing.
  ASSERT_FALSE(dev->Contacts().PutContactName(ctx_, bob, "Bob", "Bob Stone"));
  EXPECT_EQ(*dev->Contacts().GetContact(ctx_, bob), ContactInfo{});

  ASSERT_FALSE(dev->Save(ctx_, Paired()));
  ContactStore& contacts = dev->Contacts();
  ASSERT_FALSE(contacts.PutContactName(ctx_, bob_device, "Bob", "Bob Stone"));
  std::vector<PushNameEntry> names{{bob, "bobby"}, {bob_lid, "bob (lid)"}, {JID{"3", 0, "lid"}, ""}};
  ASSERT_FALSE(contacts.PutPushNames(ctx_, names));
  ASSERT_FALSE(contacts.PutBusinessName(ctx_, bob, "Stone Ltd"));
  EXPECT_EQ(*contacts.GetContact(ctx_, bob), (ContactInfo{true, "Bob", "Bob Stone", "bobby", "Stone Ltd"}));
  EXPECT_EQ(*contacts.GetContact(ctx_, bob_lid), (ContactInfo{true, "", "", "bob (lid)", ""}));
  EXPECT_FALSE(contacts.GetContact(ctx_, JID{"3", 0, "lid"})->found);
  // A later contact change replaces the address-book names and keeps the rest.
  ASSERT_FALSE(contacts.PutContactName(ctx_, bob, "", "Robert Stone"));
  EXPECT_EQ(*contacts.GetContact(ctx_, bob), (ContactInfo{true, "", "Robert Stone", "bobby", "Stone Ltd"}));

  LIDStore& lids = dev->LIDs();
  EXPECT_TRUE(lids.GetPNForLID(ctx_, bob_lid)->IsEmpty());
  LIDMapping m{JID{"900002", 5, "lid"}, bob_device};
  ASSERT_FALSE(lids.PutLIDMappings(ctx_, {&m, 1}));
  EXPECT_EQ(*lids.GetPNForLID(ctx_, JID{"900002", 9, "lid"}), bob);
  EXPECT_EQ(*lids.GetLIDForPN(ctx_, bob), bob_lid);
  // Bob's phone number moves to another hidden-user id: the old pair is gone.
  LIDMapping moved{JID{"900003", 0, "lid"}, bob};
  ASSERT_FALSE(lids.PutLIDMappings(ctx_, {&moved, 1}));
  EXPECT_TRUE(lids.GetPNForLID(ctx_, bob_lid)->IsEmpty());
  EXPECT_EQ(*lids.GetLIDForPN(ctx_, bob), moved.lid);
}

TEST_F(SQLStoreTest, NamesAndMappingsAlreadyWrittenAreNotWrittenAgain) {
  auto c = Upgraded();
  std::shared_ptr<Device> dev = c->NewDevice();
  ASSERT_FALSE(dev->Save(ctx_, Paired()));
  const JID bob{"15550000002", 0, "s.whatsapp.net"};
  const JID lid{"900002", 0, "lid"};
  const JID other_lid{"900003", 0, "lid"};
  auto put = [&](Device& d, const char* push_name, const JID& bob_lid) {
    PushNameEntry name{bob, push_name};
    LIDMapping m{bob_lid, bob};
    ASSERT_FALSE(d.Contacts().PutPushNames(ctx_, {&name, 1}));
    ASSERT_FALSE(d.Contacts().PutBusinessName(ctx_, bob, "Stone Ltd"));
    ASSERT_FALSE(d.LIDs().PutLIDMappings(ctx_, {&m, 1}));
  };
  // What the tables hold for Bob: push name, business name, hidden-user id.
  auto stored = [&] {
    ContactInfo ci = *dev->Contacts().GetContact(ctx_, bob);
    return ci.push_name + "|" + ci.business_name + "|" + dev->LIDs().GetLIDForPN(ctx_, bob)->String();
  };
  // Edits behind the device's back show which writes it made.
  auto edit = [&] {
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE wa_contacts SET push_name = 'edited', business_name = 'edited'"));
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE wa_lid_map SET lid = '1@lid'"));
  };

  ASSERT_NO_FATAL_FAILURE(put(*dev, "bobby", lid));
  ASSERT_NO_FATAL_FAILURE(edit());
  ASSERT_NO_FATAL_FAILURE(put(*dev, "bobby", lid));
  EXPECT_EQ(stored(), "edited|edited|1@lid");

  // Changes are written, and a pair the device wrote before is written again
  // once another pair has replaced it.
  ASSERT_NO_FATAL_FAILURE(put(*dev, "Bob", other_lid));
  EXPECT_EQ(stored(), "Bob|edited|900003@lid");
  ASSERT_NO_FATAL_FAILURE(put(*dev, "Bob", lid));
  EXPECT_EQ(stored(), "Bob|edited|900002@lid");

  // A device opened anew, and one saved again after a delete, trust only the tables.
  ASSERT_NO_FATAL_FAILURE(edit());
  auto reopened = c->GetFirstDevice(ctx_);
  ASSERT_TRUE(reopened);
  ASSERT_NO_FATAL_FAILURE(put(**reopened, "Bob", lid));
  EXPECT_EQ(stored(), "Bob|Stone Ltd|900002@lid");
  ASSERT_FALSE(dev->Delete(ctx_));
  ASSERT_FALSE(dev->Save(ctx_, Paired()));
  ASSERT_NO_FATAL_FAILURE(put(*dev, "Bob", lid));
  EXPECT_EQ(stored(), "Bob|Stone Ltd|900002@lid");
}

TEST_F(SQLStoreTest, SessionFilesAreOwnerOnly) {
  // The pool created session.db with the process umask; Upgrade narrows it
  // and the side files of the write-ahead log.
  mode_t old_mask = ::umask(022);
  auto c = Upgraded();
  ::umask(old_mask);
  ASSERT_FALSE(c->NewDevice()->Save(ctx_, Paired()));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }

  // Narrowing the open files kept the pool's locks: another program that
  // opens and closes the database sees it in use and leaves the
  // write-ahead log alone. (A descriptor of the file opened and closed in
  // this process would drop those locks, and the log would be deleted under
  // the pool, with every write after that lost.)
  ASSERT_EQ(std::system(("sqlite3 '" + path_ + "' 'SELECT count(*) FROM wa_device' > /dev/null").c_str()), 0);
  struct stat wal {};
  EXPECT_EQ(::stat((path_ + "-wal").c_str(), &wal), 0) << "another program deleted the write-ahead log";

  // Before a pool opens it, the file is created 0600.
  std::string other = dir_.File("other.db");
  ASSERT_TRUE(base::PreparePrivateDatabase(other));
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace ferrylink::whatsapp
