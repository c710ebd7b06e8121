/*
 * Keeps paired devices, their contacts and their hidden-user id mappings in SQLite tables, and
 * brings those tables to the current schema. NewSQLContainer makes the container; Upgrade has to
 * run first, then GetFirstDevice or NewDevice hands out an SQLDevice that serves as its own
 * contact and id store. Rows hang on the device's id, so until Save has committed one, lookups
 * come back empty and writes of names or mappings do nothing. Push names, business names and
 * mappings pass through Written, which filters out repeats, and PutEach stores what is left in one
 * transaction.
 */
#include "whatsapp/sqlstore.h"

#include <algorithm>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/private_dir.h"
#include "internal/base/quote.h"
#include "internal/base/thread_annotations.h"

namespace ferrylink::whatsapp {

namespace sql = base::sqlite;

namespace {

// Schema steps: step i brings the tables from version i to version i + 1.
// A released step is never edited; a change is a new step.
constexpr const char* kSteps[] = {
    // 0 -> 1: the device and its contacts.
    R"sql(
CREATE TABLE wa_device (
  jid       TEXT PRIMARY KEY,
  lid       TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT '',
  secret    BLOB NOT NULL,
  identity  BLOB NOT NULL
);
CREATE TABLE wa_contacts (
  our_jid    TEXT NOT NULL REFERENCES wa_device(jid) ON DELETE CASCADE,
  their_jid  TEXT NOT NULL,
  first_name TEXT NOT NULL DEFAULT '',
  full_name  TEXT NOT NULL DEFAULT '',
  push_name  TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (our_jid, their_jid)
);
)sql",
    // 1 -> 2: business names and hidden-user id mappings.
    R"sql(
ALTER TABLE wa_device ADD COLUMN business_name TEXT NOT NULL DEFAULT '';
ALTER TABLE wa_contacts ADD COLUMN business_name TEXT NOT NULL DEFAULT '';
CREATE TABLE wa_lid_map (
  our_jid TEXT NOT NULL REFERENCES wa_device(jid) ON DELETE CASCADE,
  lid     TEXT NOT NULL,
  pn      TEXT NOT NULL,
  PRIMARY KEY (our_jid, lid),
  UNIQUE (our_jid, pn)
);
)sql",
    // 2 -> 3: the service's public key, pinned beside the device. Empty for
    // a device paired before: its first connection pins the key.
    R"sql(
ALTER TABLE wa_device ADD COLUMN service_key BLOB NOT NULL DEFAULT x'';
)sql",
};
// Adding a step without raising the version, or the reverse, fails to compile. It also keeps
// kSteps[target - 1] in Step within bounds, as target runs up to kSessionSchemaVersion.
static_assert(std::size(kSteps) == kSessionSchemaVersion);

constexpr std::size_t kIdentitySize = 32;

std::string NewIdentity() {
  // The identity is public (it is shown in QR codes); it only has to be unique.
  std::random_device rd;
  std::string out(kIdentitySize, '\0');
  // One draw per byte, of which the low 8 bits are kept.
  for (char& c : out) c = static_cast<char>(rd() & 0xff);
  return out;
}

// What a device last wrote per contact, so that a message repeating a known
// name or id mapping costs no write transaction. It holds only what the
// tables hold: it starts empty, learns from writes, and a map about to grow
// past kMaxRemembered entries is forgotten whole.
class Written {
 public:
  // Each records a value and says whether the write changes anything (false:
  // the tables already hold it).
  bool PushName(const std::string& jid, const std::string& name) { return Record(push_names_, jid, name); }
  bool BusinessName(const std::string& jid, const std::string& name) { return Record(business_names_, jid, name); }
  // As in wa_lid_map, a pair replaces the pairs of either id.
  bool Mapping(const std::string& lid, const std::string& pn) {
    // Example: with L1-P1 and L2-P2 held, Mapping(L1, P2) first drops L1-P1, then L2-P2 because P2
    // is taken over, and leaves L1-P2 alone. PutLIDMappings does the same to the rows.
    auto old = pn_of_lid_.find(lid);
    if (old != pn_of_lid_.end() && old->second == pn) return false;
    if (old != pn_of_lid_.end()) {
      // The reverse entry goes first: erasing `old` invalidates the iterator that names it.
      lid_of_pn_.erase(old->second);
      pn_of_lid_.erase(old);
    }
    // An entry found here belongs to a different lid, since the identical pair returned above.
    if (auto other = lid_of_pn_.find(pn); other != lid_of_pn_.end()) {
      pn_of_lid_.erase(other->second);
      lid_of_pn_.erase(other);
    }
    // Checked after the removals, so replacing a pair in a full map does not empty it. Both maps
    // are cleared together to stay exact inverses; forgetting costs no more than a repeated write.
    if (pn_of_lid_.size() >= kMaxRemembered) {
      pn_of_lid_.clear();
      lid_of_pn_.clear();
    }
    pn_of_lid_[lid] = pn;
    lid_of_pn_[pn] = lid;
    return true;
  }

  // Empties all four maps, after which the next value for any contact or id counts as a change and
  // is written again.
  void Clear() { *this = Written(); }

 private:
  static constexpr std::size_t kMaxRemembered = 4096;
  using Map = std::unordered_map<std::string, std::string>;

  static bool Record(Map& m, const std::string& key, const std::string& value) {
    auto it = m.find(key);
    // A known key is changed in place: the map does not grow, so the limit is not looked at.
    if (it != m.end()) {
      if (it->second == value) return false;
      it->second = value;
      return true;
    }
    // With 4096 entries held, a new key empties the map and is then its single entry.
    if (m.size() >= kMaxRemembered) m.clear();
    m.emplace(key, value);
    return true;
  }

  Map push_names_;
  Map business_names_;
  Map pn_of_lid_;
  Map lid_of_pn_;  // the same pairs the other way round
};

// One paired or not yet paired device. info_ is the copy in memory of its row and changes only
// after a commit, so getters need no query. Contacts and mappings are not cached: lookups go to
// the tables, and written_ serves writes alone.
class SQLDevice final : public Device, public ContactStore, public LIDStore {
 public:
  SQLDevice(sql::DB& db, DeviceInfo info) : db_(db), info_(std::move(info)) {}

  // Returns a copy, because Save or Delete may replace info_ as soon as the lock is released.
  DeviceInfo Info() const override {
    base::MutexLock lock(mu_);
    return info_;
  }

  // Empty before the first successful Save and after Delete. The other methods take that as "not
  // paired" and have no owner to file rows under.
  std::optional<JID> ID() const override {
    base::MutexLock lock(mu_);
    return info_.id;
  }

  JID LID() const override {
    base::MutexLock lock(mu_);
    return info_.lid;
  }

  // Writes the device row and, when the id changed, removes everything stored under the old id in
  // the same transaction. An error at any step returns before Commit and leaves info_ as it was.
  base::Error Save(const base::Context& ctx, const DeviceInfo& info) override {
    if (!info.id) return base::Error::New("save device: no device id");
    base::MutexLock lock(write_mu_);
    // The keys in written_ do not name the owner. Values remembered under the old id would
    // otherwise suppress the same writes under a new one, whose rows do not exist yet.
    written_.Clear();
    std::optional<JID> old = ID();
    auto tx = db_.Begin(ctx, sql::TxMode::kImmediate);
    if (!tx) return base::Error::Wrap("save device", tx.error());
    std::string jid = info.id->String();
    // Saving under the same id skips this and keeps the contacts and mappings; a different id
    // starts without any.
    if (old && *old != *info.id) {
      if (auto err = DeleteRows(ctx, *tx, old->String())) return base::Error::Wrap("save device", err);
    }
    // An upsert, not INSERT OR REPLACE: replacing would delete the row first, which can cascade to
    // the contacts and mappings, and would give it a new rowid, by which GetFirstDevice orders.
    auto res = tx->Exec(ctx, R"sql(
INSERT INTO wa_device (jid, lid, push_name, business_name, secret, identity, service_key)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (jid) DO UPDATE SET lid = excluded.lid, push_name = excluded.push_name,
  business_name = excluded.business_name, secret = excluded.secret, identity = excluded.identity,
  service_key = excluded.service_key)sql",
                        jid, info.lid.ToNonAD().String(), info.push_name, info.business_name, sql::Blob{info.secret},
                        sql::Blob{info.identity}, sql::Blob{info.service_key});
    if (!res) return base::Error::Wrap("save device", res.error());
    if (auto err = tx->Commit()) return base::Error::Wrap("save device", err);
    // Only now, after the commit, does memory follow, so ID() does not report an id whose row
    // failed to be stored.
    base::MutexLock info_lock(mu_);
    info_ = info;
    return base::Error();
  }

  // Removes the device's row, contacts and mappings in one transaction. Without an id there are no
  // rows to remove, and that counts as success.
  base::Error Delete(const base::Context& ctx) override {
    base::MutexLock lock(write_mu_);
    written_.Clear();
    std::optional<JID> id = ID();
    if (!id) return base::Error();
    auto tx = db_.Begin(ctx, sql::TxMode::kImmediate);
    if (!tx) return base::Error::Wrap("delete device", tx.error());
    if (auto err = DeleteRows(ctx, *tx, id->String())) return base::Error::Wrap("delete device", err);
    if (auto err = tx->Commit()) return base::Error::Wrap("delete device", err);
    base::MutexLock info_lock(mu_);
    // The identity is kept while the id, secret, names and service key go back to their defaults,
    // so this same object can be saved again under a new id.
    info_ = DeviceInfo{.identity = info_.identity};
    return base::Error();
  }

  ContactStore& Contacts() override { return *this; }
  LIDStore& LIDs() override { return *this; }

  // No paired device and no such contact both give a default ContactInfo without an error; `found`
  // tells a stored contact with empty names from a missing one.
  base::Result<ContactInfo> GetContact(const base::Context& ctx, const JID& jid) override {
    std::optional<JID> own = ID();
    ContactInfo c;
    if (!own) return c;
    base::Error err = db_.QueryRow(ctx, R"sql(
SELECT first_name, full_name, push_name, business_name FROM wa_contacts WHERE our_jid = ? AND their_jid = ?)sql",
                                   own->String(), jid.ToNonAD().String())
                          .Scan(c.first_name, c.full_name, c.push_name, c.business_name);
    if (base::Is(err, sql::ErrNoRows())) return ContactInfo{};
    if (err) return base::Fail(base::Error::Wrap("get contact", err));
    c.found = true;
    return c;
  }

  // On conflict only the two address-book names change; a push name or business name already in
  // the row stays.
  static constexpr std::string_view kPutContactName = R"sql(
INSERT INTO wa_contacts (our_jid, their_jid, first_name, full_name) VALUES (?, ?, ?, ?)
ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name = excluded.first_name, full_name = excluded.full_name)sql";

  // First and full names are not remembered in written_, so each call writes, even when nothing
  // changed.
  base::Error PutContactName(const base::Context& ctx, const JID& jid, const std::string& first_name,
                             const std::string& full_name) override {
    std::optional<JID> own = ID();
    if (!own) return base::Error();
    auto res = db_.Exec(ctx, kPutContactName, own->String(), jid.ToNonAD().String(), first_name, full_name);
    return res ? base::Error() : base::Error::Wrap("put contact name", res.error());
  }

  // All names or none: the first failing statement ends the loop and Commit is not reached.
  base::Error PutContactNames(const base::Context& ctx, std::span<const ContactNameEntry> names) override {
    std::optional<JID> own = ID();
    if (!own || names.empty()) return base::Error();
    const std::string owner = own->String();
    base::Error err;
    if (auto tx = db_.Begin(ctx, sql::TxMode::kImmediate); !tx) {
      err = tx.error();
    } else {
      for (const ContactNameEntry& n : names) {
        if ((err =
                 ErrorOf(tx->Exec(ctx, kPutContactName, owner, n.jid.ToNonAD().String(), n.first_name, n.full_name)))) {
          break;
        }
      }
      if (!err) err = tx->Commit();
    }
    // Reached on success too, so this needs Wrap to leave an empty error empty.
    return base::Error::Wrap("put contact names", err);
  }

  base::Error PutPushNames(const base::Context& ctx, std::span<const PushNameEntry> names) override {
    base::MutexLock lock(write_mu_);
    std::optional<JID> own = ID();
    if (!own) return base::Error();
    std::vector<Pair> changed;  // contact, name
    for (const PushNameEntry& e : names) {
      std::string jid = e.jid.ToNonAD().String();
      // The empty test comes first so that an empty name is neither remembered nor written over a
      // known one. In a batch, "x", "x" for one contact gives one write; "x", "y", "x" gives
      // three, and the last wins.
      if (!e.push_name.empty() && written_.PushName(jid, e.push_name)) {
        changed.emplace_back(std::move(jid), e.push_name);
      }
    }
    return PutEach(ctx, "put push names", *own, changed, [&](sql::Tx& tx, const std::string& owner, const Pair& e) {
      // Creates the contact's row if there is none, with the other names left at their empty
      // defaults.
      return ErrorOf(tx.Exec(ctx, R"sql(
INSERT INTO wa_contacts (our_jid, their_jid, push_name) VALUES (?, ?, ?)
ON CONFLICT (our_jid, their_jid) DO UPDATE SET push_name = excluded.push_name)sql",
                             owner, e.first, e.second));
    });
  }

  base::Error PutBusinessName(const base::Context& ctx, const JID& jid, const std::string& name) override {
    base::MutexLock lock(write_mu_);
    std::optional<JID> own = ID();
    if (!own) return base::Error();
    std::vector<Pair> changed;  // contact, name
    // Unlike a push name, an empty business name is stored, so it clears an earlier one.
    if (std::string their = jid.ToNonAD().String(); written_.BusinessName(their, name)) {
      changed.emplace_back(std::move(their), name);
    }
    return PutEach(ctx, "put business name", *own, changed, [&](sql::Tx& tx, const std::string& owner, const Pair& e) {
      return ErrorOf(tx.Exec(ctx, R"sql(
INSERT INTO wa_contacts (our_jid, their_jid, business_name) VALUES (?, ?, ?)
ON CONFLICT (our_jid, their_jid) DO UPDATE SET business_name = excluded.business_name)sql",
                             owner, e.first, e.second));
    });
  }

  // As with GetLIDForPN, an unknown id gives an empty JID, not an error.
  base::Result<JID> GetPNForLID(const base::Context& ctx, const JID& lid) override {
    return Lookup(ctx, "SELECT pn FROM wa_lid_map WHERE our_jid = ? AND lid = ?", lid);
  }

  base::Result<JID> GetLIDForPN(const base::Context& ctx, const JID& pn) override {
    return Lookup(ctx, "SELECT lid FROM wa_lid_map WHERE our_jid = ? AND pn = ?", pn);
  }

  // Items are applied in order, so a later mapping in the batch displaces an earlier one that
  // shares its lid or pn.
  base::Error PutLIDMappings(const base::Context& ctx, std::span<const LIDMapping> mappings) override {
    base::MutexLock lock(write_mu_);
    std::optional<JID> own = ID();
    if (!own) return base::Error();
    std::vector<Pair> changed;  // lid, pn
    for (const LIDMapping& m : mappings) {
      std::string lid = m.lid.ToNonAD().String();
      std::string pn = m.pn.ToNonAD().String();
      if (written_.Mapping(lid, pn)) changed.emplace_back(std::move(lid), std::move(pn));
    }
    return PutEach(ctx, "put id mappings", *own, changed, [&](sql::Tx& tx, const std::string& owner, const Pair& m) {
      const auto& [lid, pn] = m;
      // Up to two rows can stand in the way, one with this lid and one with this pn. Each id is
      // unique per owner, so an upsert on one key would still collide on the other.
      if (auto err = ErrorOf(
              tx.Exec(ctx, "DELETE FROM wa_lid_map WHERE our_jid = ? AND (lid = ? OR pn = ?)", owner, lid, pn))) {
        return err;
      }
      return ErrorOf(tx.Exec(ctx, "INSERT INTO wa_lid_map (our_jid, lid, pn) VALUES (?, ?, ?)", owner, lid, pn));
    });
  }

 private:
  using Pair = std::pair<std::string, std::string>;

  template <class T>
  static base::Error ErrorOf(const base::Result<T>& r) {
    return r ? base::Error() : r.error();
  }

  // Names each table instead of leaning on ON DELETE CASCADE, which SQLite applies only on
  // connections with foreign keys switched on. Child rows go before the device row they refer to.
  static base::Error DeleteRows(const base::Context& ctx, sql::Tx& tx, const std::string& jid) {
    for (const char* stmt : {"DELETE FROM wa_contacts WHERE our_jid = ?", "DELETE FROM wa_lid_map WHERE our_jid = ?",
                             "DELETE FROM wa_device WHERE jid = ?"}) {
      if (auto err = ErrorOf(tx.Exec(ctx, stmt, jid))) return err;
    }
    return base::Error();
  }

  // Runs `put` for every item in one transaction of device `own`, none for
  // no items. written_ already holds the items: it is forgotten when they
  // are not stored.
  template <class F>
  base::Error PutEach(const base::Context& ctx, std::string_view what, const JID& own, const std::vector<Pair>& items,
                      F put) FL_REQUIRES(write_mu_) {
    // The usual end for repeated names: no transaction is begun, so no write lock is taken.
    if (items.empty()) return base::Error();
    const std::string owner = own.String();
    base::Error err;
    if (auto tx = db_.Begin(ctx, sql::TxMode::kImmediate); !tx) {
      err = tx.error();
    } else {
      for (const Pair& item : items) {
        if ((err = put(*tx, owner, item))) break;
      }
      if (!err) err = tx->Commit();
    }
    // The items were recorded before the transaction began. Left in place, they would make a retry
    // look like a repeat and skip the write.
    if (err) written_.Clear();
    return base::Error::Wrap(what, err);
  }

  // Shared by both directions of the mapping: `query` picks the column and takes the owner, then
  // the key. Stored text that does not parse as a JID is an error, unlike a missing row.
  base::Result<JID> Lookup(const base::Context& ctx, std::string_view query, const JID& key) {
    std::optional<JID> own = ID();
    if (!own) return JID{};
    std::string text;
    base::Error err = db_.QueryRow(ctx, query, own->String(), key.ToNonAD().String()).Scan(text);
    if (base::Is(err, sql::ErrNoRows())) return JID{};
    if (err) return base::Fail(base::Error::Wrap("get id mapping", err));
    auto jid = ParseJID(text);
    if (!jid) return base::Fail(base::Error::Wrap("get id mapping", jid.error()));
    return *jid;
  }

  // Not owned: the database has to outlive the device. The device holds no link to its container.
  sql::DB& db_;

  // Held across every write of names and mappings and across Save and
  // Delete, so that written_ follows the tables in commit order. Taken
  // before mu_.
  base::Mutex write_mu_;
  Written written_ FL_GUARDED_BY(write_mu_);

  // Held only while info_ is copied in or out, not during SQL, so getters do not wait for the
  // database. Mutable so that const getters can lock it.
  mutable base::Mutex mu_;
  DeviceInfo info_ FL_GUARDED_BY(mu_);
};

// Holds no device itself: each one handed out has its own info_ and written_.
class SQLContainer final : public Container {
 public:
  SQLContainer(sql::DB& db, std::shared_ptr<Logger> log) : db_(db), log_(std::move(log)) {}

  // Every error but the context's own names the file, so that a user told
  // of a damaged or unreadable database knows which one it is.
  base::Error Upgrade(const base::Context& ctx) override {
    base::Error err = upgrade(ctx);
    if (!err || base::Is(err, base::Canceled()) || base::Is(err, base::DeadlineExceeded())) return err;
    return base::Error::Wrap(kFileName, err);
  }

  // Loads the row with the lowest rowid, or makes an unsaved device when the table is empty, so
  // success always yields a device.
  base::Result<std::shared_ptr<Device>> GetFirstDevice(const base::Context& ctx) override {
    std::string jid;
    std::string lid;
    DeviceInfo info;
    base::Error err =
        db_.QueryRow(ctx, R"sql(
SELECT jid, lid, push_name, business_name, secret, identity, service_key FROM wa_device ORDER BY rowid LIMIT 1)sql")
            .Scan(jid, lid, info.push_name, info.business_name, info.secret, info.identity, info.service_key);
    if (base::Is(err, sql::ErrNoRows())) return NewDevice();
    if (err) return base::Fail(base::Error::Wrap("get device", err));
    auto id = ParseJID(jid);
    if (!id) return base::Fail(base::Error::Wrap("get device", id.error()));
    info.id = *id;
    // The column is empty when no lid was known; parsing is skipped and info.lid keeps its
    // default.
    if (!lid.empty()) {
      auto parsed = ParseJID(lid);
      if (!parsed) return base::Fail(base::Error::Wrap("get device", parsed.error()));
      info.lid = *parsed;
    }
    return std::shared_ptr<Device>(std::make_shared<SQLDevice>(db_, std::move(info)));
  }

  // Writes nothing: the fresh identity lives in memory until Save stores it with an id.
  std::shared_ptr<Device> NewDevice() override {
    return std::make_shared<SQLDevice>(db_, DeviceInfo{.identity = NewIdentity()});
  }

 private:
  // The file the container's tables are kept in, as errors name it.
  static constexpr std::string_view kFileName = "session.db";

  base::Error upgrade(const base::Context& ctx) {
    auto made = db_.Exec(ctx, "CREATE TABLE IF NOT EXISTS wa_version (version INTEGER NOT NULL)");
    if (!made) return base::Error::Wrap("upgrade", made.error());
    // Most starts find the tables current: one plain read, no write lock.
    auto version = ReadVersion(db_, ctx);
    if (!version) return base::Error::Wrap("upgrade to version 1", version.error());
    if (*version > kSessionSchemaVersion) {
      return base::Error::Wrap("upgrade to version 1", NewerError(*version));
    }
    // Example: version 1 runs targets 2 and 3, while version 3 starts at 4 and runs none. A
    // negative stored version counts as 0 here.
    for (int target = static_cast<int>(std::max<std::int64_t>(*version, 0)) + 1; target <= kSessionSchemaVersion;
         ++target) {
      if (auto err = Step(ctx, target)) return base::Error::Wrap("upgrade to version " + std::to_string(target), err);
    }
    // Runs on every successful upgrade, even when no step was needed.
    return RestrictOpenFile(ctx);
  }

  // An empty wa_version table reads as version 0, the state before the first step. Taking an
  // Executor lets it run both on the database and inside a transaction.
  static base::Result<std::int64_t> ReadVersion(sql::Executor& q, const base::Context& ctx) {
    std::int64_t version = 0;
    base::Error err = q.QueryRow(ctx, "SELECT version FROM wa_version").Scan(version);
    if (err && !base::Is(err, sql::ErrNoRows())) return base::Fail(err);
    return version;
  }

  static base::Error NewerError(std::int64_t version) {
    return base::Error::New("session db has version " + std::to_string(version) + ", newer than this library's " +
                            std::to_string(kSessionSchemaVersion));
  }

  // Brings the tables to version `target` when they are just below it, in
  // one transaction that also records the version. The version is read
  // again under the write lock: another process may have upgraded since.
  base::Error Step(const base::Context& ctx, int target) {
    auto tx = db_.Begin(ctx, sql::TxMode::kImmediate);
    if (!tx) return tx.error();
    auto version = ReadVersion(*tx, ctx);
    if (!version) return version.error();
    if (*version > kSessionSchemaVersion) return NewerError(*version);
    // Another process got here first. Nothing was written, so there is nothing to commit, and the
    // caller goes on to the next target.
    if (*version >= target) return base::Error();
    log_->Infof("upgrading session db from version {} to {}", *version, target);
    if (auto res = tx->Exec(ctx, kSteps[target - 1]); !res) return res.error();
    // Version 0 means the table has no row yet, so the first step inserts it; later steps update
    // that single row, hence no WHERE.
    auto res = *version == 0 ? tx->Exec(ctx, "INSERT INTO wa_version (version) VALUES (?)", target)
                             : tx->Exec(ctx, "UPDATE wa_version SET version = ?", target);
    if (!res) return res.error();
    // SQLite's schema changes are transactional, so tables and version change together: an
    // interrupted step leaves the old version with the old tables, ready to be run again.
    return tx->Commit();
  }

  base::Error RestrictOpenFile(const base::Context& ctx) {
    std::string path;
    base::Error err = db_.QueryRow(ctx, "SELECT file FROM pragma_database_list WHERE name = 'main'").Scan(path);
    if (err) return base::Error::Wrap("find session db file", err);
    if (path.empty()) return base::Error();  // in memory
    // The pool may have created the file with the umask's mode. Without
    // opening it: that would drop the pool's locks (see NarrowOpenDatabase).
    return base::NarrowPrivateDatabase(path);
  }

  sql::DB& db_;
  const std::shared_ptr<Logger> log_;
};

}  // namespace

// Touches no table: the caller runs Upgrade before asking for a device. The dialect must be
// exactly "sqlite", in lower case.
base::Result<std::unique_ptr<Container>> NewSQLContainer(sql::DB& db, std::string_view dialect,
                                                         std::shared_ptr<Logger> log) {
  if (dialect != "sqlite") return base::Fail(base::Error::New("unsupported dialect " + base::Quote(dialect)));
  // A null log is replaced here because Step calls through log_ without testing it.
  return std::make_unique<SQLContainer>(db, log ? std::move(log) : NopLogger());
}

}  // namespace ferrylink::whatsapp
