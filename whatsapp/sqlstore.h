// The device container on session.db: the library's own tables in a SQLite
// database the program has opened (a base::sqlite::DB pool).
//
// Tables (all named wa_*): wa_version (the schema version, one row),
// wa_device (the paired device's identity, secret and the service's
// pinned public key), wa_contacts (names
// per contact), wa_lid_map (hidden-user id to phone-number id). Contacts and
// mappings hang off the device row and go with it.
//
// Thread safety: the container and its devices may be used from any thread;
// the pool must outlive the container and every device it handed out.
//
// A device remembers the push names, business names and id mappings it
// stored and skips writing them again, so it must be the only writer of its
// contacts and mappings while it is in use: a second device object on the
// same rows, or another program, would not be seen. A device starts out
// knowing nothing, so the tables are what counts when it is opened.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/sqlite.h"
#include "whatsapp/logger.h"
#include "whatsapp/store.h"

namespace ferrylink::whatsapp {

// The schema version Upgrade brings the tables to.
inline constexpr int kSessionSchemaVersion = 3;

// A container on `db`. `dialect` must be "sqlite" (the only one there is);
// anything else fails with `unsupported dialect "<dialect>"`. The session
// holds the device's keys: after migrating, Upgrade checks the file the pool
// has open, and its side files, under base::PrivateDir's rule and makes them
// owner-only (a pool may have created the file with the umask's mode); open
// a file through base::PreparePrivateDatabase first so that it never exists
// with wider permissions.
base::Result<std::unique_ptr<Container>> NewSQLContainer(base::sqlite::DB& db, std::string_view dialect,
                                                         std::shared_ptr<Logger> log);

}  // namespace ferrylink::whatsapp
