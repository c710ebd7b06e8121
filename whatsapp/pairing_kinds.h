// The kinds of pairing items, as the service names them in its pairing
// events and the client hands them out on its QR channel. Header-only, so
// that the simulated service shares them without linking the client.
#pragma once

#include <string_view>

namespace ferrylink::whatsapp {

inline constexpr char kQRCode[] = "code";
inline constexpr char kQRSuccess[] = "success";
inline constexpr char kQRTimeout[] = "timeout";
inline constexpr char kQRError[] = "error";
inline constexpr char kQRUnexpectedState[] = "err-unexpected-state";
inline constexpr char kQRClientOutdated[] = "err-client-outdated";
inline constexpr char kQRScannedWithoutMultidevice[] = "err-scanned-without-multidevice";
inline constexpr char kQRPasskeyRequest[] = "passkey-request";
inline constexpr char kQRPasskeyConfirmation[] = "passkey-confirmation";

// The kinds a service sends to fail pairing, and those that ask about a
// passkey while pairing goes on.
inline constexpr std::string_view kQRFailureKinds[] = {kQRError, kQRUnexpectedState, kQRClientOutdated,
                                                       kQRScannedWithoutMultidevice};
inline constexpr std::string_view kQRPasskeyKinds[] = {kQRPasskeyRequest, kQRPasskeyConfirmation};

// Whether an item of this kind ends pairing: all kinds but "code" and the
// passkey ones.
constexpr bool PairingEnds(std::string_view kind) {
  return kind != kQRCode && kind != kQRPasskeyRequest && kind != kQRPasskeyConfirmation;
}

}  // namespace ferrylink::whatsapp
