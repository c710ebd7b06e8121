// A device container on a private in-memory session database, upgraded and
// ready, for tests that need a device but not a file.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/sqlite.h"
#include "internal/store/store.h"
#include "whatsapp/sqlstore.h"

namespace ferrylink::whatsapp::testing {

// Opens the database into `db` and the upgraded container into `container`.
// Use with ASSERT_NO_FATAL_FAILURE.
inline void OpenMemoryContainer(std::unique_ptr<base::sqlite::DB>& db, std::unique_ptr<Container>& container) {
  auto opened = base::sqlite::DB::Open(store::DSN(":memory:"));
  ASSERT_TRUE(opened) << opened.error().message();
  db = std::move(*opened);
  auto c = NewSQLContainer(*db, "sqlite", nullptr);
  ASSERT_TRUE(c) << c.error().message();
  container = std::move(*c);
  base::Error err = container->Upgrade(base::Background());
  ASSERT_FALSE(err) << err.message();
}

}  // namespace ferrylink::whatsapp::testing
