// Process-wide settings of this companion device, sent to the service in the
// first frame of every connection: the name and version under which the
// phone lists the linked device, and whether to ask for the full history
// when pairing.
//
// Thread safety: the setters and CompanionSettings() may be called from any
// thread; a connection reads the settings once, when it starts.
#pragma once

#include <cstdint>
#include <string>

namespace ferrylink::whatsapp {

struct OSVersion {
  std::uint32_t primary = 0;
  std::uint32_t secondary = 0;
  std::uint32_t tertiary = 0;
};

struct Companion {
  std::string os_name = "Desktop";
  OSVersion os_version;
  bool full_history = false;
};

void SetOSInfo(std::string name, OSVersion version);
void SetFullHistory(bool full);

// A copy of the current settings.
Companion CompanionSettings();

}  // namespace ferrylink::whatsapp
