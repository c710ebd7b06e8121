/*
 * Agrees on session keys with one message in each direction over a Conn, then seals and opens
 * length-prefixed frames with them. Handshake plays the client and Accept the service; both feed
 * the same values in the same order into a Transcript, whose hash and chaining key must match at
 * both ends or the next decryption fails. Splitting the final chaining key gives one key per
 * direction, and setting ready_ last opens the way for ReadFrame and WriteBody. Any change to the
 * order of mixing steps on one side needs the same change on the other.
 */
#include "whatsapp/net/secure_channel.h"

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "whatsapp/net/parsed_size.h"

namespace ferrylink::whatsapp::net {

namespace {

constexpr char kVersion = 1;
// The value travels as the second byte of the first message. Accept checks it as a range from
// kAnonymous to kAnnounced before casting, so the values must stay contiguous.
enum Mode : char { kAnonymous = 0, kPinned = 1, kAnnounced = 2 };

// Handshake messages are a few dozen bytes and a device id; anything
// longer is not one.
constexpr std::uint32_t kMaxHandshakeMessage = 512;
// Sealing adds this many bytes, so an empty plaintext still gives kTag bytes that prove knowledge
// of the key.
constexpr std::size_t kTag = crypto_aead_chacha20poly1305_IETF_ABYTES;
constexpr std::string_view kProtocolName = "ferrylink wire 1: X25519, ChaCha20-Poly1305, BLAKE2b";

// The code passes bare pointers into kKeySize strings to libsodium, so a differing size would make
// it read or write past their ends.
static_assert(crypto_scalarmult_BYTES == kKeySize && crypto_scalarmult_SCALARBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_IETF_KEYBYTES == kKeySize);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);

void EnsureSodium() {
  // sodium_init is safe to call from several threads; it fails only when
  // the system has no source of randomness, and then nothing here is safe.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// BLAKE2b-256 of `msg`, keyed with `key` when it is not empty.
std::string Blake(std::string_view key, std::string_view msg) {
  std::string out(kKeySize, '\0');
  crypto_generichash(U(out), out.size(), U(msg), msg.size(), key.empty() ? nullptr : U(key), key.size());
  return out;
}

// HKDF's extract and expand with keyed BLAKE2b in place of HMAC: two keys
// from the chaining key and new input.
std::pair<std::string, std::string> Kdf(std::string_view ck, std::string_view ikm) {
  std::string temp = Blake(ck, ikm);
  // The length is given explicitly, and the second key hashes the first plus another final byte,
  // so the two outputs come from different inputs.
  std::string first = Blake(temp, std::string_view("\x01", 1));
  std::string second = Blake(temp, first + '\x02');
  sodium_memzero(temp.data(), temp.size());
  return {first, second};
}

// Four zero bytes, then the counter in little-endian order: n = 258 gives 0 0 0 0 2 1 0 0 0 0 0 0.
// A counter value must not be used twice under the same key.
std::array<unsigned char, 12> Nonce(std::uint64_t n) {
  std::array<unsigned char, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(n >> (8 * i));
  return nonce;
}

std::string Seal(std::string_view key, std::uint64_t n, std::string_view ad, std::string_view plain) {
  std::string out(plain.size() + kTag, '\0');
  auto nonce = Nonce(n);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(U(out), &len, U(plain), plain.size(), U(ad), ad.size(), nullptr,
                                            nonce.data(), U(key));
  out.resize(len);
  return out;
}

bool Open(std::string_view key, std::uint64_t n, std::string_view ad, std::string_view sealed, std::string& plain) {
  // Without this check the subtraction below would wrap around for short input. After a false
  // return the old content of `plain` is already gone, so callers must not use it.
  if (sealed.size() < kTag) return false;
  plain.assign(sealed.size() - kTag, '\0');
  auto nonce = Nonce(n);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(U(plain), &len, nullptr, U(sealed), sealed.size(), U(ad), ad.size(),
                                                nonce.data(), U(key)) != 0) {
    return false;
  }
  plain.resize(len);
  return true;
}

// X25519; false for a public key of the wrong size or one of low order
// (whose shared secret would be known to anybody).
bool DH(std::string_view private_key, std::string_view public_key, std::string& out) {
  if (public_key.size() != kKeySize) return false;
  out.assign(kKeySize, '\0');
  return crypto_scalarmult(U(out), U(private_key), U(public_key)) == 0;
}

// The handshake's running hash of everything said so far and its chaining
// key: each encryption is bound to the whole transcript before it.
class Transcript {
 public:
  // k_ stays empty until the first MixKey, so MixKey or MixDH has to run before anything is
  // encrypted or decrypted.
  Transcript() : h_(Blake("", kProtocolName)), ck_(h_) {}

  void MixHash(std::string_view data) { h_ = Blake("", h_ + std::string(data)); }
  void MixKey(std::string_view input) {
    auto [ck, k] = Kdf(ck_, input);
    ck_ = std::move(ck);
    k_ = std::move(k);
    // The counter can restart because k_ has just been replaced; nonces need to be unique per key.
    n_ = 0;
  }
  // False when a key agreement fails.
  bool MixDH(std::string_view private_key, std::string_view public_key) {
    std::string shared;
    if (!DH(private_key, public_key, shared)) return false;
    MixKey(shared);
    sodium_memzero(shared.data(), shared.size());
    return true;
  }
  std::string EncryptAndHash(std::string_view plain) {
    // The hash from before this message is the associated data, and the sealed bytes join the hash
    // afterwards. The receiver holds the same earlier hash when it opens them.
    std::string sealed = Seal(k_, n_++, h_, plain);
    MixHash(sealed);
    return sealed;
  }
  bool DecryptAndHash(std::string_view sealed, std::string& plain) {
    // A failed attempt leaves the hash, key and counter untouched.
    if (!Open(k_, n_, h_, sealed, plain)) return false;
    ++n_;
    MixHash(sealed);
    return true;
  }
  // The two transport keys: client to service, service to client.
  std::pair<std::string, std::string> Split() const { return Kdf(ck_, ""); }

 private:
  std::string h_;
  std::string ck_;
  std::string k_;
  std::uint64_t n_ = 0;
};

base::Error Fail(std::string_view why) { return base::Error::New("handshake: " + std::string(why)); }

base::Error WriteMessage(Conn& conn, std::string_view body) {
  std::string buf(4, '\0');
  auto len = static_cast<std::uint32_t>(body.size());
  // The length goes out most significant byte first. An anonymous first message has 2 + 32 = 34
  // bytes, so its prefix is 0 0 0 34.
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(len >> (24 - 8 * i));
  buf.append(body);
  if (auto err = conn.WriteAll(buf)) return base::Error::Wrap("handshake", err);
  return base::Error();
}

base::Error ReadMessage(Conn& conn, std::string& body) {
  base::Error err = conn.ReadBody(body, kMaxHandshakeMessage);
  // Applies to a close before the first length byte; a close later in the message arrives as a
  // different error and is wrapped below.
  if (base::Is(err, base::EndOfInput())) return Fail("connection closed");
  if (err) return base::Error::Wrap("handshake", err);
  return base::Error();
}

}  // namespace

KeyPair KeyPair::Generate() {
  EnsureSodium();
  std::string priv(kKeySize, '\0');
  randombytes_buf(priv.data(), priv.size());
  // The dereference cannot meet an error, since `priv` has exactly the size FromPrivate asks for.
  return *FromPrivate(priv);
}

base::Result<KeyPair> KeyPair::FromPrivate(std::string_view private_key) {
  EnsureSodium();
  if (private_key.size() != kKeySize) {
    return base::Fail(base::Error::New("private key: want " + std::to_string(kKeySize) + " bytes"));
  }
  KeyPair k{std::string(private_key), std::string(kKeySize, '\0')};
  crypto_scalarmult_base(U(k.public_key), U(k.private_key));
  return k;
}

SecureConn::SecureConn(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) { EnsureSodium(); }

base::Error SecureConn::Handshake(const ClientKeys& keys) {
  // Without a device id the mode is anonymous even if a service key is set; that key is then
  // neither mixed in nor compared.
  const Mode mode = keys.device_jid.empty() ? kAnonymous : keys.service_key.empty() ? kAnnounced : kPinned;
  if (mode == kPinned && keys.service_key.size() != kKeySize) return Fail("the pinned service key is not a key");
  KeyPair e = KeyPair::Generate();
  Transcript t;
  const std::string prologue{kVersion, mode};
  t.MixHash(prologue);
  // The pinned key is not sent. Accept mixes in its own public key at this point, so a mismatch
  // shows up there as a failure to open the device id.
  if (mode == kPinned) t.MixHash(keys.service_key);
  std::string first = prologue + e.public_key;
  t.MixHash(e.public_key);
  Transcript refused;  // the pinned transcript before the secret, for a service that does not take it
  if (mode == kPinned) {
    if (!t.MixDH(e.private_key, keys.service_key)) return Fail("the pinned service key is not a key");
    first += t.EncryptAndHash(keys.device_jid);
    refused = t;
    t.MixKey(keys.secret);
    // This empty seal is the proof of the secret: it opens only under a key that the secret went
    // into. `refused` was copied after the id and before this step, which is the state a refusing
    // service goes on from.
    first += t.EncryptAndHash("");
  } else if (mode == kAnnounced) {
    t.MixHash(keys.device_jid);
    first += keys.device_jid;
  }
  if (auto err = WriteMessage(*conn_, first)) return err;

  std::string second;
  if (auto err = ReadMessage(*conn_, second)) return err;
  // A pinned answer has 1 + 32 + 16 = 49 bytes; the others also carry the sealed static key, 1 +
  // 32 + 48 + 16 = 97. The exact match is what makes the fixed offsets below valid.
  const std::size_t want = 1 + kKeySize + (mode == kPinned ? 0 : kKeySize + kTag) + kTag;
  if (second.size() != want || (second[0] != 0 && second[0] != 1)) return Fail("malformed answer");
  const bool accepted = second[0] == 1;
  if (mode == kAnonymous && accepted) return Fail("malformed answer");
  // Without a pinned key only the secret proves the service: a listener
  // that does not know it is not the service, whatever key it shows.
  if (mode == kAnnounced && !accepted) return Fail("the service did not prove it knows the device's secret");
  if (mode == kPinned && !accepted) t = refused;
  // The flag is part of the hash, so one changed on the way makes the decryptions below fail.
  t.MixHash(second.substr(0, 1));
  std::string_view rest(second);
  rest.remove_prefix(1);
  std::string_view re = rest.substr(0, kKeySize);
  rest.remove_prefix(kKeySize);
  t.MixHash(re);
  if (!t.MixDH(e.private_key, re)) return Fail("bad ephemeral key");
  std::string rs = keys.service_key;
  if (mode != kPinned) {
    if (!t.DecryptAndHash(rest.substr(0, kKeySize + kTag), rs)) return Fail("answer failed authentication");
    rest.remove_prefix(kKeySize + kTag);
    // Receiving the static key proves nothing by itself. This agreement uses it, so the closing
    // payload opens only if the service holds the matching private key.
    if (!t.MixDH(e.private_key, rs)) return Fail("bad service key");
    if (accepted) t.MixKey(keys.secret);
  }
  std::string payload;
  // The content of the payload is ignored; opening it confirms that both sides reached the same
  // keys. The members are set after it, so a failed handshake leaves ready_ false.
  if (!t.DecryptAndHash(rest, payload)) return Fail("answer failed authentication");
  std::tie(send_key_, recv_key_) = t.Split();
  service_key_ = std::move(rs);
  secret_accepted_ = accepted;
  ready_ = true;
  return base::Error();
}

base::Error SecureConn::Accept(const ServiceKeys& keys) {
  std::string first;
  if (auto err = ReadMessage(*conn_, first)) return err;
  // The shortest valid message is 34 bytes: version, mode and the client's ephemeral key. Checking
  // this first keeps the fixed slices below in range.
  if (first.size() < 2 + kKeySize || first[0] != kVersion || first[1] < kAnonymous || first[1] > kAnnounced) {
    return Fail("malformed first message");
  }
  const auto mode = static_cast<Mode>(first[1]);
  Transcript t;
  t.MixHash(first.substr(0, 2));
  if (mode == kPinned) t.MixHash(keys.key.public_key);
  std::string_view rest(first);
  rest.remove_prefix(2);
  std::string_view re = rest.substr(0, kKeySize);
  rest.remove_prefix(kKeySize);
  t.MixHash(re);
  std::optional<std::string> secret;
  bool accepted = false;
  std::string id;
  if (mode == kPinned) {
    // Two seals follow, the device id and the empty proof. With a 20-byte id, `rest` has 52 bytes:
    // 36 for the id and the last 16 for the proof.
    if (rest.size() < 2 * kTag) return Fail("malformed first message");
    if (!t.MixDH(keys.key.private_key, re)) return Fail("bad ephemeral key");
    if (!t.DecryptAndHash(rest.substr(0, rest.size() - kTag), id)) {
      return Fail("the client pinned another service key");
    }
    Transcript before = t;
    if (keys.secret_of) secret = keys.secret_of(id);
    std::string empty;
    if (secret) {
      t.MixKey(*secret);
      accepted = t.DecryptAndHash(rest.substr(rest.size() - kTag), empty);
    }
    // An unknown device and a wrong secret both return to the state before the secret, matching
    // the client's `refused` copy, so a refused client can still finish the handshake and read
    // frames.
    if (!accepted) t = before;
  } else if (mode == kAnnounced) {
    id = std::string(rest);
    t.MixHash(id);
    if (keys.secret_of) secret = keys.secret_of(id);
    // Here the flag means that a secret was found, not that the client has shown it. The secret
    // goes into the keys below, so the client's first readable frame is its proof.
    accepted = secret.has_value();
  } else if (!rest.empty()) {
    return Fail("malformed first message");
  }

  KeyPair e = KeyPair::Generate();
  std::string second(1, accepted ? '\1' : '\0');
  t.MixHash(second);
  second += e.public_key;
  t.MixHash(e.public_key);
  if (!t.MixDH(e.private_key, re)) return Fail("bad ephemeral key");
  if (mode != kPinned) {
    second += t.EncryptAndHash(keys.key.public_key);
    // The mirror of the client's step: the service's static private key with the client's
    // ephemeral public key gives the same shared value as the client's ephemeral private key with
    // the service's static public key.
    if (!t.MixDH(keys.key.private_key, re)) return Fail("bad ephemeral key");
    if (accepted) t.MixKey(*secret);
  }
  second += t.EncryptAndHash("");
  if (auto err = WriteMessage(*conn_, second)) return err;
  // Assigned in the opposite order to Handshake, so that one side's sending key is the other's
  // receiving key.
  std::tie(recv_key_, send_key_) = t.Split();
  device_ = accepted ? id : "";
  ready_ = true;
  return base::Error();
}

base::Error SecureConn::ReadFrame(google::protobuf::MessageLite& out) {
  if (!ready_) return base::Error::New("read: no handshake");
  std::string sealed;
  // The limit applies to the plaintext in WriteBody, so the sealed form may be kTag bytes longer.
  if (auto err = conn_->ReadBody(sealed, kMaxFrameSize + kTag)) return err;
  std::string plain;
  // The frame number is not on the wire. Both sides count for themselves, and the count here
  // advances after a successful open.
  if (!Open(recv_key_, recv_n_, "", sealed, plain)) return base::Error::New("frame failed authentication");
  ++recv_n_;
  if (auto err = CheckParsedSize(plain, out)) return err;
  if (!out.ParseFromString(plain)) return base::Error::New("malformed frame");
  return base::Error();
}

base::Error SecureConn::WriteBody(std::string_view body) {
  if (!ready_) return base::Error::New("write: no handshake");
  if (body.size() > kMaxFrameSize) {
    return base::Error::New("frame too large: " + std::to_string(body.size()) + " bytes");
  }
  // The counter moves on even if the write below fails, so no later frame reuses this nonce.
  std::string sealed = Seal(send_key_, send_n_++, "", body);
  std::string buf(4, '\0');
  auto len = static_cast<std::uint32_t>(sealed.size());
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(len >> (24 - 8 * i));
  buf += sealed;
  return conn_->WriteAll(buf);
}

base::Error SecureConn::WriteFrame(const google::protobuf::MessageLite& msg) {
  std::string body;
  if (!msg.SerializeToString(&body)) return base::Error::New("serialise frame");
  return WriteBody(body);
}

base::Error SecureConn::WriteEncoded(std::string_view framed) {
  if (framed.size() < 4) return base::Error::New("write: not an encoded frame");
  // The old length prefix is dropped because sealing changes the length. A 10-byte message comes
  // in as 14 bytes, is sealed to 26 and leaves as 30 with its new prefix.
  return WriteBody(framed.substr(4));
}

}  // namespace ferrylink::whatsapp::net
