/*
 * Holds one settings value for the whole process behind a mutex; setters change it in place and
 * readers take a copy.
 */
#include "whatsapp/companion.h"

#include "internal/base/thread_annotations.h"

namespace ferrylink::whatsapp {

namespace {

struct Settings {
  base::Mutex mu;
  Companion value FL_GUARDED_BY(mu);
};

Settings& Global() {
  static Settings s;
  return s;
}

}  // namespace

void SetOSInfo(std::string name, OSVersion version) {
  Settings& s = Global();
  // One lock covers both fields, so no reader sees a new name with an old version.
  base::MutexLock lock(s.mu);
  s.value.os_name = std::move(name);
  s.value.os_version = version;
}

void SetFullHistory(bool full) {
  Settings& s = Global();
  base::MutexLock lock(s.mu);
  s.value.full_history = full;
}

Companion CompanionSettings() {
  Settings& s = Global();
  base::MutexLock lock(s.mu);
  return s.value;
}

}  // namespace ferrylink::whatsapp
