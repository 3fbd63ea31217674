// Certificates, pins, dialing and the listening socket.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/env.h"
#include "common/hostport.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/sys_net.h"
#include "common/times.h"
#include "transfer/engine.h"

namespace drovel::transfer {

using common::ErrorKind;
namespace net = common::net;

namespace {

std::string Trim(std::string_view s) { return std::string(common::TrimSpace(s)); }

// Takes the earliest entry of OpenSSL's per-thread error queue as the cause and then empties the
// queue, so the next failure on this thread can't report a leftover. With an empty queue the text
// ends in "unknown error".
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

// Copies the bytes out, because BIO_get_mem_data hands back a pointer into the BIO's own buffer.
// Call it before the BIO is freed.
std::string BioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// Returns the subject's first common name converted to UTF-8, whatever string type the certificate
// used. An absent or unconvertible name gives "", which settleDialIdentity treats as a certificate
// without a name.
std::string certCommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string certDER(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free after the copy.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

namespace {

// Per-dial state reachable from the verification callback.
struct DialVerify {
  Engine* mgr = nullptr;
  std::string host;
  // Set by VerifyLeaf when it refuses the peer. dialTLS returns this error in preference to the
  // handshake's own.
  Error err;
  DialPin pin;
};
int DialVerifyIndex() {
  // The slot number is registered once per process. The callback and dialTLS must use the same
  // slot to reach the same DialVerify, and a static local makes the first call thread-safe.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Replaces chain verification: only the pin of the leaf counts.
int VerifyLeaf(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* dv = ssl ? static_cast<DialVerify*>(SSL_get_ex_data(ssl, DialVerifyIndex())) : nullptr;
  // An SSL object without dial state is refused, since there would be no host to check a pin
  // against. Returning 0 from this callback fails the handshake.
  if (dv == nullptr) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    dv->err = Error("no peer certificate", ErrorKind::kAuth);
    return 0;
  }
  dv->err = dv->mgr->verifyPeerFingerprint(dv->host, leaf, &dv->pin);
  if (!dv->err.ok()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The listener asks for a client certificate without requiring one and
// takes any: what a certificate proves is decided by its pin after the
// handshake (Engine::examineClientCertificate), never by a chain.
int AcceptAnyClientCert(X509_STORE_CTX*, void*) { return 1; }

}  // namespace

// SHA-256 gives 32 bytes, so the result is 64 hex digits. The hash covers the whole DER
// certificate and not just its key, so a reissued certificate gets a new fingerprint even with the
// same key.
std::string fingerprintDER(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return common::HexLower(md, n);
}

// Builds a 2048-bit RSA key and a certificate signed with it, and returns the certificate PEM
// first and the key PEM second. The trimmed device id becomes the common name, which dialing peers
// compare with the id claimed in the hello_ack; a blank id becomes "drovel".
Result<std::pair<std::string, std::string>> generateSelfSignedCertPEM(std::string_view device_id) {
  std::string cn = Trim(device_id);
  if (cn.empty()) cn = "drovel";
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return Error(OpenSSLError("generate key"), ErrorKind::kIO);
  X509* cert = X509_new();
  BIO* cbio = BIO_new(BIO_s_mem());
  BIO* kbio = BIO_new(BIO_s_mem());
  auto cleanup = [&] {
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cbio);
    BIO_free(kbio);
  };
  const int64_t now_ns = common::NowUnixNano();
  BIGNUM* serial = BN_new();
  // The clock in nanoseconds serves as the serial, so certificates made at different times under
  // the same name differ in it.
  BN_set_word(serial, static_cast<BN_ULONG>(now_ns));
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // Version numbers count from zero in X.509, so 2 means v3, the version that may carry the
  // extensions added below.
  X509_set_version(cert, 2);
  const time_t now = static_cast<time_t>(now_ns / 1000000000);
  // Starting an hour in the past lets a peer whose clock runs somewhat behind still see the
  // certificate as valid.
  ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert), now + 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires. It must come
  // after the common name was added, because the name is copied at this point.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:FALSE"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) {
      cleanup();
      return Error(OpenSSLError("certificate extension"), ErrorKind::kIO);
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is in place, since the signature covers them
  // all. The key is written without a passphrase, so its protection on disk rests on the file mode
  // that loadOrCreateTLSCert gives it.
  if (X509_sign(cert, key, EVP_sha256()) <= 0 || PEM_write_bio_X509(cbio, cert) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kbio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    cleanup();
    return Error(OpenSSLError("create certificate"), ErrorKind::kIO);
  }
  std::pair<std::string, std::string> out{BioString(cbio), BioString(kbio)};
  cleanup();
  return out;
}

// Reuses the stored pair when it is usable and otherwise makes, stores and loads a new one. On
// success the caller owns both objects and must free them.
Error Engine::loadOrCreateTLSCert(X509** cert_out, EVP_PKEY** key_out) {
  const std::string want = deviceId_;
  auto cert_pem = common::ReadFile(certPath_);
  auto key_pem = common::ReadFile(keyPath_);
  if (cert_pem.ok() && key_pem.ok()) {
    BIO* cb = BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size()));
    BIO* kb = BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    // A failed parse leaves entries in the error queue, and OpenSSLError would later report them
    // as the cause of an unrelated failure.
    ERR_clear_error();
    // The two files must belong together and the certificate must carry the current device id. If
    // the id changes from "a" to "b", the stored certificate for "a" is passed over and a new pair
    // is made, which also changes the fingerprint that peers see. With no device id, any matching
    // pair is accepted.
    if (cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1 &&
        (want.empty() || certCommonName(cert) == want)) {
      *cert_out = cert;
      *key_out = key;
      return Error();
    }
    ERR_clear_error();
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  auto pems = generateSelfSignedCertPEM(want);
  if (!pems.ok()) return pems.error();
  if (auto e = common::MkdirAll(common::Dir(certPath_)); !e.ok()) return e;
  if (auto e = common::MkdirAll(common::Dir(keyPath_)); !e.ok()) return e;
  // The two writes are not one atomic step. If the key write fails after this one, the new
  // certificate sits beside an old or absent key, the pair check above rejects them at the next
  // load, and a fresh pair is made.
  if (auto e = common::WriteFile(certPath_, pems->first, common::kFileMode); !e.ok()) return e;
  if (auto e = common::WriteFile(keyPath_, pems->second, common::kSecretMode); !e.ok()) return e;
  BIO* cb = BIO_new_mem_buf(pems->first.data(), static_cast<int>(pems->first.size()));
  BIO* kb = BIO_new_mem_buf(pems->second.data(), static_cast<int>(pems->second.size()));
  *cert_out = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  *key_out = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  if (*cert_out == nullptr || *key_out == nullptr) return Error(OpenSSLError("load certificate"), ErrorKind::kIO);
  return Error();
}

// Builds the listener's context once and keeps it. Both listen and dialTLS call this; after a
// failure serverCtx stays null, so the next call tries again.
Error Engine::prepareServerTLSConfig() {
  // The lock is held through key generation and the file writes, so two callers arriving together
  // can't each create a pair and overwrite the other's files.
  common::MutexLock l(trust_.tlsMu);
  if (trust_.serverCtx != nullptr) return Error();
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (auto e = loadOrCreateTLSCert(&cert, &key); !e.ok()) return e;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  Error err;
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    err = Error(OpenSSLError("tls server config"), ErrorKind::kIO);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, AcceptAnyClientCert, nullptr);
    trust_.serverCtx = ctx;
    // Set under the same lock as serverCtx, so the published fingerprint belongs to the
    // certificate that the listener presents.
    trust_.selfFingerprint = fingerprintDER(certDER(cert));
  }
  // The context took its own references to the certificate and key, so these are released on
  // success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

std::string Engine::SelfFingerprint() const {
  common::MutexLock l(trust_.tlsMu);
  return trust_.selfFingerprint;
}

Result<std::unique_ptr<Conn>> Engine::dialPlain(const Context& ctx, const std::string& addr) {
  return Conn::DialTCP(ctx, addr, readBuffer_, writeBuffer_);
}

// Connects over TCP and runs a TLS 1.3 handshake in which VerifyLeaf checks the peer's pin. What
// the check found is handed back through pin for settleDialIdentity; this method stores no pin
// itself.
Result<std::unique_ptr<Conn>> Engine::dialTLS(const Context& ctx, const std::string& addr, DialPin* pin) {
  // Cleared first, so a dial that fails can't leave the caller with findings from an earlier one.
  if (pin != nullptr) *pin = DialPin{};
  std::string host = addr;
  if (auto hp = common::SplitHostPort(addr); hp.ok()) host = hp->first;
  // The own certificate doubles as the client certificate, so the listener
  // can tell this daemon from one that merely claims its id. Without one
  // (it could not be made) the dial goes on without it.
  (void)prepareServerTLSConfig();
  SSL_CTX* client_ctx = nullptr;
  {
    common::MutexLock l(trust_.tlsMu);
    // One client context serves every dial. What differs per dial, the host and the pin result,
    // travels in the SSL object's DialVerify instead.
    if (trust_.clientCtx == nullptr) {
      SSL_CTX* c = SSL_CTX_new(TLS_client_method());
      if (c == nullptr) return Error(OpenSSLError("tls client config"), ErrorKind::kNetwork);
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(c, VerifyLeaf, nullptr);
      trust_.clientCtx = c;
    }
    // Kept apart from creating the context because the own certificate may become available only
    // after the first dial. Until it has been attached, each dial tries again.
    if (!trust_.clientHasCert && trust_.serverCtx != nullptr) {
      X509* own = SSL_CTX_get0_certificate(trust_.serverCtx);
      EVP_PKEY* own_key = SSL_CTX_get0_privatekey(trust_.serverCtx);
      if (own != nullptr && own_key != nullptr && SSL_CTX_use_certificate(trust_.clientCtx, own) == 1 &&
          SSL_CTX_use_PrivateKey(trust_.clientCtx, own_key) == 1) {
        trust_.clientHasCert = true;
      }
      ERR_clear_error();
    }
    client_ctx = trust_.clientCtx;
  }
  auto conn = dialPlain(ctx, addr);
  if (!conn.ok()) return conn.error();
  DialVerify dv;
  dv.mgr = this;
  dv.host = host;
  (*conn)->SetReadDeadline(common::Clock::now() + knobs_.idleTimeout);
  (*conn)->SetWriteDeadline(common::Clock::now() + knobs_.idleTimeout);
  // The hook stores a pointer to dv, which lives on this stack, before the handshake runs
  // VerifyLeaf. The deadlines around it bound the handshake, and they are lifted afterwards so
  // that they don't cut off the session that follows.
  Error e = (*conn)->HandshakeTLS(client_ctx, false, [&](SSL* ssl) { SSL_set_ex_data(ssl, DialVerifyIndex(), &dv); });
  // The callback's state dies with this frame.
  SSL_set_ex_data((*conn)->ssl(), DialVerifyIndex(), nullptr);
  (*conn)->SetReadDeadline(std::nullopt);
  (*conn)->SetWriteDeadline(std::nullopt);
  // Checked before the handshake error, because a refused pin also fails the handshake, and
  // OpenSSL's message would hide the real reason.
  if (!dv.err.ok()) return dv.err;  // the pin check's text, unchanged
  if (!e.ok()) return e;
  if (pin != nullptr) *pin = std::move(dv.pin);
  return conn;
}

// Opens the connection and exchanges hellos. With TLS enabled there is no plain attempt; otherwise
// plain goes first and TLS is the fallback, both when the dial fails and when the hello exchange
// fails.
Result<PeerConnection> Engine::dialAndHandshake(const Context& ctx, const std::string& addr, DialPin* pin) {
  auto handshake = [&](std::unique_ptr<Conn> c) -> Result<PeerConnection> {
    PeerConnection pc;
    pc.conn = std::move(c);
    // The transport holds a raw pointer to the connection. Moving the PeerConnection is fine,
    // since the connection itself stays at its heap address, but it must outlive its transport.
    pc.transport = std::make_unique<LineSessionTransport>(pc.conn.get());
    auto r = handshakeClientWithPeer(*pc.transport);
    if (!r.ok()) {
      pc.conn->Close();
      return r.error();
    }
    // Applied once the hello exchange has succeeded, so the hellos themselves run under the
    // transport's initial line limit.
    pc.transport->SetLineLimit(protocol::kLineLimit);
    pc.profile = r->first;
    pc.peer = r->second;
    return pc;
  };
  if (knobs_.tlsEnable) {
    auto c = dialTLS(ctx, addr, pin);
    if (!c.ok()) return c.error();
    return handshake(std::move(*c));
  }
  auto plain = dialPlain(ctx, addr);
  if (!plain.ok()) {
    auto t = dialTLS(ctx, addr, pin);
    // When both ways fail, the caller gets the error of the plain attempt, the mode this engine is
    // set to, and not that of the fallback.
    if (!t.ok()) return plain.error();
    auto r = handshake(std::move(*t));
    if (r.ok()) log_.Info("plain dial failed; used TLS", {{"addr", addr}});
    return r;
  }
  auto r = handshake(std::move(*plain));
  if (r.ok()) return r;
  Error plain_err = r.error();
  auto t = dialTLS(ctx, addr, pin);
  if (!t.ok()) return plain_err;
  auto r2 = handshake(std::move(*t));
  if (!r2.ok()) return plain_err;
  log_.Info("plain handshake failed; fell back to TLS", {{"addr", addr}});
  return r2;
}

// Compares the id the peer claimed with its certificate and the caller's expectations, and records
// the outcome in pc. It must run before the peer is announced, as an error here means that the
// connection is to be closed.
Error Engine::settleDialIdentity(const DialPin& pin, PeerConnection& pc, const DialOptions& opts) {
  const std::string& claimed = pc.peer.deviceId;
  const bool tls = pc.conn->IsTLS() && pin.state != DialPin::State::kNone;
  // The certificate speaks for the id the hello_ack claims only when it
  // names that id; a certificate of another name (or none, over plain)
  // leaves the claim a mere claim.
  const bool names_claim = tls && !pin.commonName.empty() && pin.commonName == claimed;
  if (!opts.expectIds.empty()) {
    // The claimed id must be on the list, and a named certificate must not say otherwise.
    // Expecting "a", an answer of "a" with a certificate named "b" is refused; with a nameless
    // certificate the list alone decides.
    const bool expected = std::find(opts.expectIds.begin(), opts.expectIds.end(), claimed) != opts.expectIds.end();
    const bool contradicts = tls && !pin.commonName.empty() && !names_claim;
    if (!expected || contradicts) {
      log_.Warn("peer identity mismatch", {{"answeredId", claimed}, {"certificateName", pin.commonName}});
      return Error(std::string(kPeerIdentityMismatch), ErrorKind::kAuth);
    }
  }
  bool pinned = tls && pin.state == DialPin::State::kPinned;
  // A first use is pinned only by a dial the owner made, and only for the
  // id the certificate and the hello_ack agree on (a certificate without a
  // name is pinned under its host, as before).
  if (tls && pin.state == DialPin::State::kFirstUse && opts.mayPin && (pin.commonName.empty() || names_claim)) {
    if (auto e = pinFirstUse(pin); !e.ok()) return e;
    pinned = true;
  }
  // Certified and proven differ on a first use. If the names agree and the pin was just stored,
  // certified is true but provenId stays empty; the next dial that finds this pin sets both.
  pc.peer.certified = names_claim && pinned;
  // Proven (the device's address may follow it) only against a pin that
  // was there before this dial: a first use proves nothing.
  if (names_claim && pin.state == DialPin::State::kPinned) pc.provenId = claimed;
  return Error();
}

Result<PeerConnection> Engine::connectTransportWithPeer(const Context& ctx, const std::string& addr,
                                                        const DialOptions& opts) {
  DialPin pin;
  auto r = dialAndHandshake(ctx, addr, &pin);
  if (!r.ok()) return r;
  // Identity is settled before either notification, so a refused peer is closed without being
  // announced.
  if (auto e = settleDialIdentity(pin, *r, opts); !e.ok()) {
    r->conn->Close();
    return e;
  }
  notifyPeerDiscovered(addr, r->peer);
  if (!r->provenId.empty()) {
    std::string ip;
    // Taken from the live connection and not from addr, which may hold a host name. If it can't be
    // split, the peer is still reported, with an empty ip.
    if (auto hp = common::SplitHostPort(r->conn->RemoteAddr()); hp.ok()) ip = hp->first;
    notifyPeerProven(r->provenId, ip);
  }
  return r;
}

// Runs a full connect and hello in a background task and waits for it no longer than the limit. A
// limit of zero or less becomes four seconds.
Result<PeerIdentity> Engine::ProbeTCPHealth(const Context& ctx, const std::string& addr,
                                             std::chrono::nanoseconds limit) {
  const auto keep = shared_from_this();  // the owner may delete the Manager meanwhile
  if (limit < std::chrono::nanoseconds(1)) limit = std::chrono::seconds(4);
  auto [pctx, cancel] = Context::WithTimeout(ctx, limit);
  struct ProbeResult {
    PeerIdentity peer;
    Error err;
    std::unique_ptr<Conn> conn;
  };
  // Shared between the caller and the task, so it outlives whichever leaves first. With room for
  // one result, the task can deliver and finish even when the caller has stopped waiting.
  auto q = std::make_shared<common::BoundedQueue<ProbeResult>>(1);
  const bool started = probeTasks_.Go([self = shared_from_this(), q, pctx = pctx, addr] {
    DialOptions probe;
    // A probe must not turn an unknown certificate into a pinned one; a first use is left unpinned
    // here.
    probe.mayPin = false;
    auto r = self->connectTransportWithPeer(pctx, addr, probe);
    ProbeResult pr;
    if (r.ok()) {
      pr.peer = r->peer;
      pr.conn = std::move(r->conn);
    } else {
      pr.err = r.error();
    }
    q->TryPut(std::move(pr));
  });
  if (!started) {
    cancel();
    return Error("probe: manager is shutting down", ErrorKind::kCancelled);
  }
  auto got = q->Take(pctx);
  cancel();
  if (got) {
    // Only the peer's identity is wanted, so the connection is closed as soon as the result
    // arrives.
    if (got->conn) got->conn->Close();
    if (!got->err.ok()) return got->err;
    return got->peer;
  }
  // The connect task ends on its own (its context has ended); it closes the
  // connection it made, if any, when its result is dropped with the queue.
  Error e = pctx.Err();
  return !e.ok() ? e : Error("probe ended", ErrorKind::kTimeout);
}

Result<common::net::Socket> Engine::listen() {
  if (auto e = prepareServerTLSConfig(); !e.ok()) {
    // A missing certificate is fatal only when TLS is required. In plain mode the listener still
    // opens, without the TLS option.
    if (knobs_.tlsEnable) return e;
    log_.Warn("TLS disabled; server TLS compatibility unavailable", {{"err", e}});
  } else if (knobs_.tlsEnable) {
    log_.Info("transfer TLS enabled", {{"port", port_}, {"fingerprint", SelfFingerprint()}});
  } else {
    log_.Info("transfer plain mode enabled; TLS compatibility available",
              {{"port", port_}, {"fingerprint", SelfFingerprint()}});
  }
  // Reset so that the flag describes this attempt alone. The fail helper sets it when the error
  // means that the port is taken, which lets that case be told apart from other failures.
  bindAddrInUse_.store(false);
  auto fail = [this](const char* op, int err) {
    if (net::AddrInUse(err)) bindAddrInUse_.store(true);
    return Error(std::string("listen tcp: ") + op + ": " + net::ErrorText(err), ErrorKind::kNetwork);
  };
  // The port is ours alone: a second daemon must fail here and fall back,
  // never share it (ExclusivePort: SO_EXCLUSIVEADDRUSE on Windows).
  net::Socket sock;
  // Tries one IPv6 socket first, with IPV6_V6ONLY turned off so that it also takes IPv4
  // connections.
  if (net::Open(AF_INET6, SOCK_STREAM, 0, sock) == 0) {
    (void)net::ExclusivePort(sock.get());
    (void)net::SetIntOption(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port_));
    if (int err = net::Bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a)) {
      // Falling back to IPv4 is right only when the IPv6 address is unavailable. Any other
      // failure, such as a port in use, is returned, since retrying on IPv4 could hide it.
      if (!net::AddrUnavailable(err)) return fail("bind", err);
      sock.Close();
    }
  }
  if (!sock.valid()) {  // no IPv6 on this host: IPv4 alone
    if (int err = net::Open(AF_INET, SOCK_STREAM, 0, sock)) return fail("socket", err);
    (void)net::ExclusivePort(sock.get());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (int err = net::Bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a)) return fail("bind", err);
  }
  if (int err = net::Listen(sock.get(), 128)) return fail("listen", err);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  (void)net::LocalAddress(sock.get(), ss, len);
  // Read back from the socket because the configured port may be 0, in which case the system picks
  // a free one and port_ doesn't tell which.
  boundPort_.store(net::AddrPort(reinterpret_cast<const sockaddr*>(&ss)));
  return sock;
}

}  // namespace drovel::transfer
