// The device store: this companion device's identity and what the library
// learns about the account's contacts, kept in the library's own tables of
// `session.db` (see sqlstore.h for the SQLite container).
//
// A Device is shared by the program and the client working on it; every
// method may be called from any thread. Contacts and id mappings belong to
// the device: deleting it deletes them, and a device that was never saved
// stores none (its Put methods succeed and keep nothing).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "whatsapp/jid.h"

namespace ferrylink::whatsapp {

// What a device knows about itself.
struct DeviceInfo {
  std::optional<JID> id;  // own id with device part; absent until paired
  JID lid;                // own hidden-user id; empty when the service gave none
  std::string push_name;
  std::string business_name;
  std::string secret;    // handed out at pairing, proves the device; never logged
  std::string identity;  // public identity bytes, shown inside QR codes; not secret
  // The service's public key, pinned at pairing (or at the first connection
  // of a device paired before keys were pinned); empty until then. Only
  // the holder of its private key can complete a connection of this device.
  std::string service_key;
};

// A contact's names; `found` is false (and the names empty) for an unknown id.
struct ContactInfo {
  bool found = false;
  std::string first_name;
  std::string full_name;
  std::string push_name;
  std::string business_name;

  friend bool operator==(const ContactInfo&, const ContactInfo&) = default;
};

struct PushNameEntry {
  JID jid;
  std::string push_name;
};

// Address-book names of one contact.
struct ContactNameEntry {
  JID jid;
  std::string first_name;
  std::string full_name;
};

// A hidden-user id and the phone-number id of the same person.
struct LIDMapping {
  JID lid;
  JID pn;
};

// Contacts are keyed by their id without device part.
class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual base::Result<ContactInfo> GetContact(const base::Context& ctx, const JID& jid) = 0;
  // The address-book names (from a contact change on the phone).
  virtual base::Error PutContactName(const base::Context& ctx, const JID& jid, const std::string& first_name,
                                     const std::string& full_name) = 0;
  // Several address-book names at once, as a newly linked device learns the
  // whole address book. The SQL store writes them in one transaction; by
  // default they are put one by one.
  virtual base::Error PutContactNames(const base::Context& ctx, std::span<const ContactNameEntry> names) {
    for (const ContactNameEntry& n : names) {
      if (base::Error err = PutContactName(ctx, n.jid, n.first_name, n.full_name)) return err;
    }
    return base::Error();
  }
  // Self-chosen names; empty names are ignored. One transaction for all.
  virtual base::Error PutPushNames(const base::Context& ctx, std::span<const PushNameEntry> names) = 0;
  virtual base::Error PutBusinessName(const base::Context& ctx, const JID& jid, const std::string& name) = 0;
};

// Both directions of hidden-user id mappings, ids without device part. The
// getters answer the empty JID when no mapping is stored.
class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual base::Result<JID> GetPNForLID(const base::Context& ctx, const JID& lid) = 0;
  virtual base::Result<JID> GetLIDForPN(const base::Context& ctx, const JID& pn) = 0;
  // Stores mappings, replacing earlier ones of either id. One transaction for all.
  virtual base::Error PutLIDMappings(const base::Context& ctx, std::span<const LIDMapping> mappings) = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // A copy of the current identity.
  virtual DeviceInfo Info() const = 0;
  // Parts of it, without copying the rest (the id is asked on every store call).
  virtual std::optional<JID> ID() const = 0;
  virtual JID LID() const = 0;

  // Stores `info` (whose id must be present) and makes it this device's
  // identity. On failure the identity in memory is unchanged.
  virtual base::Error Save(const base::Context& ctx, const DeviceInfo& info) = 0;
  // Deletes the device's rows with its contacts and mappings; afterwards the
  // device has no id (its public identity stays). Succeeds for an unsaved device.
  virtual base::Error Delete(const base::Context& ctx) = 0;

  virtual ContactStore& Contacts() = 0;
  virtual LIDStore& LIDs() = 0;
};

// Where devices are kept.
class Container {
 public:
  virtual ~Container() = default;
  // Creates or migrates the container's tables to the current version.
  // Errors other than the context's name the database file first
  // ("session.db: ...").
  virtual base::Error Upgrade(const base::Context& ctx) = 0;
  // The stored device, or a fresh unsaved one when none is stored.
  virtual base::Result<std::shared_ptr<Device>> GetFirstDevice(const base::Context& ctx) = 0;
  // Always a fresh unsaved device with a new public identity.
  virtual std::shared_ptr<Device> NewDevice() = 0;
};

}  // namespace ferrylink::whatsapp
