#include "whatsapp/client.h"

#include <cstdlib>

#include "whatsapp/wire_client.h"

namespace ferrylink::whatsapp {

const base::Error& ErrNotLoggedIn() {
  static const base::Error err = base::Error::Sentinel("not logged in");
  return err;
}

const base::Error& ErrNotConnected() {
  static const base::Error err = base::Error::Sentinel("not connected");
  return err;
}

const base::Error& ErrAlreadyLoggedIn() {
  static const base::Error err = base::Error::Sentinel("already logged in");
  return err;
}

const base::Error& ErrAlreadyConnected() {
  static const base::Error err = base::Error::Sentinel("already connected");
  return err;
}

base::Result<net::Address> ServerAddressFromEnv() {
  const char* value = std::getenv(kServerEnv);
  std::string_view text = (value == nullptr || *value == '\0') ? kDefaultServer : value;
  auto addr = net::ParseLoopbackAddress(text);
  if (!addr) return base::Fail(base::Error::Wrap(kServerEnv, addr.error()));
  return addr;
}

std::unique_ptr<Client> NewClient(std::shared_ptr<Device> device, std::shared_ptr<Logger> log, ClientOptions options) {
  return std::make_unique<WireClient>(std::move(device), log ? std::move(log) : NopLogger(), std::move(options));
}

}  // namespace ferrylink::whatsapp
