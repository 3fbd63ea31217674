/*
 * Exercises the transfer engine inside one test process, from pure rules on environment settings
 * up to whole transfers between two managers over loopback. Tests that build a manager first
 * redirect the application data folder, because certificates and pins are kept there and a later
 * manager reads what an earlier one stored. Handshake tests drive one side of a connected socket
 * pair while a thread plays the other. Blocking calls run on their own threads, and tests end them
 * through a cancelled context, a closed queue or a released gate before joining.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/files.h"
#include "common/sys_os.h"
#include "common/sys_testing.h"
#include "transfer/engine.h"
#include "transfer/funcsink.h"
#include "transfer/manager.h"

namespace drovel::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace protocol;

// Gives a test its own data folder by pointing a process-wide environment variable at a scratch
// directory. Construct it before the managers that should use the folder. Destruction does not put
// the old value back, so a nested instance leaves the variable on its own folder and the outer
// test has to set it again.
struct TempApp {
  // Declared ahead of dir because members are initialised in declaration order and dir is built
  // from this path.
  common::testing::ScratchDir scratch;
  fs::path dir = fs::u8path(scratch.path());
  TempApp() { (void)common::os::SetEnv("DROVEL_APP_DATA_DIR", scratch.path()); }
};

// The engine behind a manager, for the steps the contract does not offer.
Engine& EngineOf(Manager& m) { return static_cast<Engine&>(m); }

// Port 0 lets the system choose a free port, so tests that listen have to ask BoundPort for the
// real one. Knobs are passed explicitly, which keeps a test's settings independent of the
// environment it runs in.
std::shared_ptr<Manager> NewTestManager(Knobs k = Knobs{}) {
  auto m = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), 0, k);
  return m;
}

// Builds a lookup over a fixed map instead of the process environment. The map is captured by
// value, so the lookup outlives the temporary it was made from. An absent name gives nullopt while
// a name mapped to "" gives an empty string, which lets the table test unset and empty separately.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Runs one getter against one small environment per row and compares a single number. The getters
// turn booleans and durations into int64_t so that unlike settings can share one want column.
TEST(Knobs, TableOfRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::function<int64_t(const EnvLookup&)> get;
    int64_t want;
    const char* name;
  };
  auto conc = [](const EnvLookup& e) { return Knobs::Read(e).sessionConcurrency; };
  auto tls = [](const EnvLookup& e) -> int64_t { return Knobs::Read(e).tlsEnable; };
  auto trust = [](const EnvLookup& e) -> int64_t { return Knobs::Read(e).trustMode == TrustMode::kWhitelist; };
  auto idle = [](const EnvLookup& e) -> int64_t { return Knobs::Read(e).idleTimeout.count(); };
  auto prog = [](const EnvLookup& e) -> int64_t { return Knobs::Read(e).progressInterval.count(); };
  auto seg = [](const EnvLookup& e) { return ManifestSegmentSize("stable", e); };
  // The fast profile has a variable of its own and falls back to the general one: with only the
  // general one set to 100 it yields 100, and with its own set to an empty string it yields 2048.
  auto segf = [](const EnvLookup& e) { return ManifestSegmentSize("fast", e); };
  auto hash = [](const EnvLookup& e) { return HashPrecalcLimitBytes(e); };
  // The first argument, 524288, is also the floor of the result: a request for 1000 comes back as
  // 524288, while 99999999 is cut to 4194304.
  auto flush = [](const EnvLookup& e) { return BufferedFlushBytesFast(524288, e); };
  auto rbuf = [](const EnvLookup& e) { return TransportReadBuffer(e); };
  // Rows separate clamping from defaulting. Concurrency 16 is cut to 8 and 1 is raised to 2, but
  // 0, "abc" and a number too large for the integer type give the default 4. Leading digits count,
  // so "5xyz" is 5. For the hash limit 0 is a real value and is kept, whereas -1 gives the default
  // 536870912. The TLS switch ignores case but not blanks: "TRUE" is on and " true" is off.
  const std::vector<Case> cases = {
      {{{"DROVEL_SESSION_CONCURRENCY", "16"}}, conc, 8, "concurrency high"},
      {{{"DROVEL_SESSION_CONCURRENCY", "1"}}, conc, 2, "concurrency low"},
      {{{"DROVEL_SESSION_CONCURRENCY", "0"}}, conc, 4, "concurrency zero"},
      {{{"DROVEL_SESSION_CONCURRENCY", "abc"}}, conc, 4, "concurrency text"},
      {{{"DROVEL_SESSION_CONCURRENCY", "5xyz"}}, conc, 5, "concurrency leading"},
      {{{"DROVEL_SESSION_CONCURRENCY", " +6"}}, conc, 6, "concurrency blanks and sign"},
      {{{"DROVEL_SESSION_CONCURRENCY", "99999999999999999999"}}, conc, 4, "concurrency overflow"},
      {{{"DROVEL_TLS_ENABLE", "TRUE"}}, tls, 1, "tls capitals"},
      {{{"DROVEL_TLS_ENABLE", "no"}}, tls, 0, "tls no"},
      {{{"DROVEL_TLS_ENABLE", "whatever"}}, tls, 0, "tls word"},
      {{{"DROVEL_TLS_ENABLE", ""}}, tls, 1, "tls empty"},
      {{{"DROVEL_TLS_ENABLE", " true"}}, tls, 0, "tls blank"},
      {{}, tls, 1, "tls unset"},
      {{{"DROVEL_TLS_TRUST_MODE", " WhiteList "}}, trust, 1, "whitelist"},
      {{{"DROVEL_TLS_TRUST_MODE", "strict"}}, trust, 0, "other mode"},
      {{{"DROVEL_IO_IDLE_TIMEOUT_SEC", "9223372036854775807"}}, idle, kMaxIdleTimeoutSec, "idle huge"},
      {{{"DROVEL_IO_IDLE_TIMEOUT_SEC", "-3"}}, idle, 30, "idle negative"},
      {{{"DROVEL_PROGRESS_PUBLISH_MS", "9223372036854775807"}}, prog, kMaxProgressIntervalMs, "progress huge"},
      {{{"DROVEL_MANIFEST_SEGMENT_SIZE", "10000"}}, seg, 4096, "segment cap"},
      {{{"DROVEL_MANIFEST_SEGMENT_SIZE", "100"}}, segf, 100, "fast segment falls back"},
      {{{"DROVEL_MANIFEST_SEGMENT_SIZE_FAST", ""}}, segf, 2048, "fast segment default"},
      {{{"DROVEL_HASH_PRECALC_LIMIT_BYTES", "0"}}, hash, 0, "hash zero"},
      {{{"DROVEL_HASH_PRECALC_LIMIT_BYTES", "-1"}}, hash, 536870912, "hash negative"},
      {{}, flush, 2097152, "flush default"},
      {{{"DROVEL_BUFFERED_FLUSH_BYTES_FAST", "1000"}}, flush, 524288, "flush raised"},
      {{{"DROVEL_BUFFERED_FLUSH_BYTES_FAST", "99999999"}}, flush, 4194304, "flush lowered"},
      {{{"DROVEL_TRANSPORT_READ_BUFFER", "1"}}, rbuf, 65536, "read buffer low"},
  };
  // The row's name is printed on failure, since the compared numbers alone would not tell which
  // setting broke.
  for (const auto& c : cases) EXPECT_EQ(c.get(Env(c.env)), c.want) << c.name;
  EXPECT_EQ(FastChunkSize(262144, Env({})), 524288);
  EXPECT_EQ(SmallFileResumeThresholdFast(1048576, Env({})), 8388608);
}

// The address-in-use flag stays inside the process: even when it is true, the JSON carries just
// the listening state and the error text.
TEST(ListenerStatus, JsonLeavesOutTheEmptyErrorAndTheAddressInUseFlag) {
  EXPECT_EQ(common::EncodeJson(ListenerStatus{true, "", false}.ToJson()), R"({"listening":true})");
  EXPECT_EQ(common::EncodeJson(ListenerStatus{false, "listen tcp: address in use", true}.ToJson()),
            R"({"listening":false,"lastError":"listen tcp: address in use"})");
}

TEST(EventBus, CapacityDropOnFullAndIdempotentUnsubscribe) {
  TempApp app;
  auto m = NewTestManager();
  // A requested capacity of 0 selects the default of 64 and does not create a queue without room.
  auto sub = m->SubscribeEvents(0);
  EXPECT_EQ(sub.events->Capacity(), 64u);
  auto other = m->SubscribeEvents(2);
  EXPECT_EQ(other.id, sub.id + 1);
  // Sends one event more than the default queue holds. Numbers 0 to 63 fit and 64 is dropped, so
  // it is the newest progress event that goes; the first one taken below is still number 0.
  for (int i = 0; i < 65; ++i) {
    Event e;
    e.type = events::kSessionProgress;
    e.sentBytes = i;
    // A deliberately old time stamp: EmitEvent puts in its own, which is why the event taken out
    // later has a value above 1.
    e.occurredAt = 1;
    m->EmitEvent(e);  // never blocks, even with `other` full after 2
  }
  EXPECT_EQ(sub.events->Size(), 64u);
  EXPECT_EQ(other.events->Size(), 2u);
  auto first = sub.events->TryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sentBytes, 0);
  EXPECT_GT(first->occurredAt, 1);
  sub.unsubscribe();
  // Repeated on purpose: a second unsubscribe must have no effect.
  sub.unsubscribe();
  EXPECT_TRUE(sub.events->Closed());
  m->EmitEvent(Event{});
  // Of the 64 queued events one was taken, leaving 63. Closing keeps what is queued, and the event
  // emitted after the unsubscribe did not arrive.
  EXPECT_EQ(sub.events->Size(), 63u);
  other.unsubscribe();

  // Fields left at their defaults do not appear in the JSON, so the expected text lists just the
  // four that are set.
  Event e;
  e.type = "file_progress";
  e.sessionId = "1";
  e.sentBytes = 5;
  e.occurredAt = 9;
  EXPECT_EQ(common::EncodeJson(e.ToJson()),
            R"({"type":"file_progress","sessionId":"1","sentBytes":5,"occurredAt":9})");

  // The event stream's direct encoding gives the document's bytes: every
  // field set, none set, negative numbers, text that must be escaped and
  // bytes that are not UTF-8.
  Event full;
  // The counter gives each string field a different value, "x0" to "x9", so two fields swapped in
  // one of the encoders would show up as a difference.
  int n = 0;
  for (std::string* f : {&full.type, &full.direction, &full.sessionId, &full.filePath, &full.finalPath, &full.peerIp,
                         &full.peerDeviceId, &full.peerDeviceName, &full.intent, &full.message}) {
    *f = "x" + std::to_string(n++);
  }
  full.sentBytes = 1, full.totalBytes = -2, full.fileCount = 3, full.dirCount = 4, full.attempt = 5;
  full.occurredAt = INT64_MIN;
  Event odd;
  // Mixes a quote, a backslash, a newline, a control character, the line separator U+2028, two
  // bytes that do not form UTF-8, and valid multi-byte text. Each kind can take a different path
  // through the escaping.
  odd.filePath = "a\"b\\c\n<&>\x01 \xe2\x80\xa8 \xff\xc3 ü/日本";
  // The length is given because building a string from the literal alone would stop at the
  // embedded zero byte. "nul", the zero and "inside" make 3 + 1 + 6 = 10 bytes.
  odd.message = std::string("nul\0inside", 10);
  odd.totalBytes = INT64_MAX;
  // Compares the two encoders with each other, so a change to the event's JSON has to be made in
  // both ToJson and AppendJson.
  for (const Event& ev : {full, Event{}, odd, e}) {
    std::string direct;
    ev.AppendJson(direct);
    EXPECT_EQ(direct, common::EncodeJson(ev.ToJson()));
  }
}

// A full queue drops progress, never the end of a file or a session; what
// it keeps stays in order, and a reader hopelessly behind sees the queue
// end instead of silently missing an end.
TEST(EventBus, FullQueueKeepsEndsDropsProgressAndOverflowCloses) {
  // Two limits apply here: progress is refused once 2 events are queued, while ends are accepted
  // up to the hard bound of 6. The zero duration means a batch take would not linger.
  EventQueue q(2, std::chrono::milliseconds(0), 6);
  auto put = [&](const char* type, int n) {
    Event e;
    e.type = type;
    e.sentBytes = n;
    return q.TryPut(e);
  };
  EXPECT_TRUE(put(events::kSessionProgress, 0));
  EXPECT_TRUE(put(events::kFileProgress, 1));
  EXPECT_FALSE(put(events::kFileProgress, 2));  // full: progress goes
  // The queue already holds its 2 events, yet this one is accepted because it is an end. Numbers
  // 3, 4, 6 and 7 take the size from 2 to 6.
  EXPECT_TRUE(put(events::kFileCompleted, 3));
  EXPECT_TRUE(put(events::kFileFailed, 4));
  EXPECT_FALSE(put(events::kFileStarted, 5));
  EXPECT_TRUE(put(events::kSessionFailed, 6));
  EXPECT_TRUE(put(events::kSessionCompleted, 7));
  EXPECT_EQ(q.Size(), 6u);
  EXPECT_FALSE(q.Overflowed());
  // A seventh event cannot be stored and is an end that may not vanish silently, so the queue
  // marks itself overflowed and closes.
  EXPECT_FALSE(put(events::kSessionCompleted, 8));  // past the hard bound
  EXPECT_TRUE(q.Overflowed());
  EXPECT_TRUE(q.Closed());
  // Take still hands out what was queued before the close and then returns nothing, which ends the
  // loop. Numbers 2, 5 and 8 are the refused ones and do not appear in the result.
  std::vector<int64_t> got;
  while (auto e = q.Take()) got.push_back(e->sentBytes);
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 3, 4, 6, 7}));

  EXPECT_TRUE(IsDroppable(events::kSessionProgress));
  EXPECT_TRUE(IsDroppable(events::kSessionFinalizing));
  EXPECT_TRUE(IsDroppable(events::kExtractProgress));
  for (const char* kept : {events::kSessionStarted, events::kSessionCompleted, events::kSessionFailed,
                           events::kFileCompleted, events::kFileFailed, events::kTextReceived,
                           events::kSessionAwaitingConfirm}) {
    EXPECT_FALSE(IsDroppable(kept)) << kept;
  }
}

// A reader woken by the first event of a burst takes the whole burst at
// once; a batch take ends with the context or when the queue is closed.
TEST(EventBus, BatchTakeGathersABurst) {
  // The 50 ms is how long a batch take lingers for more events after the first has arrived. The
  // queue is shared so that the publisher thread holds its own reference.
  auto q = std::make_shared<EventQueue>(1000, std::chrono::milliseconds(50));
  std::thread publisher([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (int i = 0; i < 100; ++i) {
      Event e;
      e.type = events::kFileCompleted;
      e.sentBytes = i;
      q->TryPut(e);
    }
  });
  std::vector<EventQueue::Item> batch;
  // Blocks until the publisher's first event, about 30 ms in, then goes on collecting. Its return
  // value tells whether the queue is still open, not whether it delivered something.
  ASSERT_TRUE(q->TakeBatch(batch, 1000, common::Context::Background()));
  // Joined before the loop below, so that all 100 events have been put and the loop can stop on an
  // empty queue.
  publisher.join();
  // The puts took far less than the linger on any machine this runs on;
  // whatever came later is still there.
  while (q->TakeBatch(batch, 1000, common::Context::Background(), common::Clock::now()) && q->Size() > 0) {
  }
  ASSERT_EQ(batch.size(), 100u);
  for (size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i]->sentBytes, static_cast<int64_t>(i));

  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  // TakeBatch appends to the vector, which is how the loop above gathers stragglers, so it has to
  // be emptied before the check that nothing was delivered.
  batch.clear();
  EXPECT_TRUE(q->TakeBatch(batch, 10, ctx));  // ended by the context: not closed
  EXPECT_TRUE(batch.empty());
  canceller.join();
  q->Close();
  // Closed and empty is the case that returns false, telling a reader to stop; a live context
  // makes sure that it is the close that ends the call.
  EXPECT_FALSE(q->TakeBatch(batch, 10, common::Context::Background()));
}

// The first progress report of a session passes and starts its interval, a second within the
// interval is held back, and the flag true forces one through. The checks that expect false rely
// on running within the default progress interval.
TEST(Manager, ProgressThrottleAndLifecycle) {
  TempApp app;
  auto m = NewTestManager();
  EXPECT_TRUE(EngineOf(*m).shouldPublishSessionProgress("1", false));
  EXPECT_FALSE(EngineOf(*m).shouldPublishSessionProgress("1", false));
  EXPECT_TRUE(EngineOf(*m).shouldPublishSessionProgress("1", true));
  EXPECT_TRUE(EngineOf(*m).shouldPublishSessionProgress("10", false));
  EXPECT_TRUE(EngineOf(*m).shouldPublishFileProgress("1", "a", false));
  EXPECT_TRUE(EngineOf(*m).shouldPublishFileProgress("10", "a", false));
  // The ids "1" and "10" share a prefix on purpose. Clearing "1" must forget its session and file
  // entries and leave those of "10", which therefore stay throttled below.
  EngineOf(*m).clearProgressTracking("1");
  EXPECT_TRUE(EngineOf(*m).shouldPublishSessionProgress("1", false));
  EXPECT_TRUE(EngineOf(*m).shouldPublishFileProgress("1", "a", false));
  EXPECT_FALSE(EngineOf(*m).shouldPublishSessionProgress("10", false));
  EXPECT_FALSE(EngineOf(*m).shouldPublishFileProgress("10", "a", false));
  // The size limit itself still counts as small: with the stable profile 32768 bytes gets no
  // lifecycle events and 32769 does. The fast profile's limit is higher, as 131072 is still quiet
  // there.
  EXPECT_FALSE(EngineOf(*m).shouldPublishFileLifecycle(32768, "stable"));
  EXPECT_TRUE(EngineOf(*m).shouldPublishFileLifecycle(32769, "stable"));
  EXPECT_FALSE(EngineOf(*m).shouldPublishFileLifecycle(131072, "fast"));
}

TEST(Manager, SessionControlsAndTaskIds) {
  TempApp app;
  auto m = NewTestManager();
  EXPECT_EQ(m->PauseSession("x").message(), "session control not found: x");
  auto c1 = EngineOf(*m).registerSessionControl("s");
  // Registering the same id again puts a new control in place of the first. The pause below
  // therefore reaches c2, while c1 stays running and its Wait returns at once.
  auto c2 = EngineOf(*m).registerSessionControl("s");  // replaces
  ASSERT_TRUE(m->PauseSession("s").ok());
  EXPECT_TRUE(c1->Wait(common::Context::Background()).ok());
  // Cancels from another thread because c2 is paused and its Wait blocks the test thread. The
  // delay makes it likely that the wait has begun, so the cancel has to wake it. A reason of
  // blanks is replaced by the default "session cancelled".
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    (void)m->CancelSession("s", "   ");
  });
  auto t0 = common::Clock::now();
  auto e = c2->Wait(common::Context::Background());
  canceller.join();
  EXPECT_EQ(e.message(), "session cancelled");
  EXPECT_LT(common::Clock::now() - t0, 10s);  // woken by the cancel, not left waiting
  ASSERT_TRUE(m->CancelSession("s", "stop now").ok());
  // Resuming must not revive a cancelled session: the Wait that follows still fails, now with the
  // reason of the later cancel.
  ASSERT_TRUE(m->ResumeSession("s").ok());
  EXPECT_EQ(c2->Wait(common::Context::Background()).message(), "stop now");
  EngineOf(*m).unregisterSessionControl("s");
  EXPECT_FALSE(EngineOf(*m).lookupSessionControl("s"));

  // Both ids are trimmed before they are stored, so "s1" finds "t1". A task id made of blanks
  // reads back as empty.
  m->SetSessionTaskID(" s1 ", " t1 ");
  m->SetSessionTaskID("s2", "  ");
  EXPECT_EQ(m->TaskIDForSession("s1"), "t1");
  EXPECT_EQ(m->TaskIDForSession("s2"), "");
  m->SetSessionTaskID("s1", "t2");
  EXPECT_EQ(m->TaskIDForSession("s1"), "t2");
  m->ClearSessionTaskID("s1");
  EXPECT_EQ(m->TaskIDForSession("s1"), "");
}

// Returns a certificate that the caller must release with X509_free, or null when the text does
// not parse. The memory BIO reads straight from the string without copying it, so the string has
// to stay alive until the BIO is freed.
X509* ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

// A self-signed certificate without a common name.
X509* CertWithoutCN() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* c = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  // An organisation is the sole entry in the subject. With no common name to take a device id
  // from, a pin for this certificate falls under the host instead.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("org"), -1, -1, 0);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, key);
  // Signing comes after the fields are set because the signature covers them; a later change would
  // make it invalid.
  X509_sign(c, key, EVP_sha256());
  // The certificate holds its own reference to the key, so this gives up just the local one.
  EVP_PKEY_free(key);
  return c;
}

// A dial's first use: the check finds no pin, the dial pins it.
Error DialPinCheck(Manager& m, const std::string& host, X509* cert) {
  DialPin pin;
  // A refused certificate returns here, before anything can be pinned. The two steps are separate
  // because another dial may pin the same key between them.
  if (Error e = EngineOf(m).verifyPeerFingerprint(host, cert, &pin); !e.ok()) return e;
  return EngineOf(m).pinFirstUse(pin);
}

std::string Fingerprint(X509* cert) { return fingerprintDER(certDER(cert)); }

// Follows pins through first use, mismatch, a race, reset, reload from disk, the move from host to
// device key, whitelist mode and damaged stores. Several managers share one folder, so the flushes
// and shutdowns between them decide what the next one loads.
TEST(Pins, TofuHostMoveWhitelistAndStoreFile) {
  TempApp app;
  auto pa = generateSelfSignedCertPEM("dev-1").value();
  // Same device id as the first but a different key pair, so the two certificates share a pin key
  // and differ in fingerprint.
  auto pb = generateSelfSignedCertPEM("dev-1").value();
  // An id made of blanks falls back to the common name "drovel", as checked below.
  auto pe = generateSelfSignedCertPEM("   ").value();
  X509* dflt = ParseCert(pe.first);
  ASSERT_TRUE(dflt);
  {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(dflt), buf, sizeof buf);
    EXPECT_STREQ(buf, "/CN=drovel");
  }
  X509_free(dflt);
  X509* a = ParseCert(pa.first);
  X509* b = ParseCert(pb.first);
  X509* anon = CertWithoutCN();
  ASSERT_TRUE(a && b && anon);
  // The extensions the certificate promises.
  EXPECT_TRUE(X509_get_key_usage(a) & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_TRUE(X509_get_extended_key_usage(a) & XKU_SSL_SERVER);
  EXPECT_EQ(X509_check_ca(a), 0);
  const std::string fa = Fingerprint(a);
  EXPECT_EQ(fa.size(), 64u);

  auto m = NewTestManager();
  // The check alone pins nothing: it reports a first use.
  DialPin found;
  ASSERT_TRUE(EngineOf(*m).verifyPeerFingerprint("10.0.0.1", a, &found).ok());
  EXPECT_EQ(found.state, DialPin::State::kFirstUse);
  EXPECT_EQ(found.key, "device:dev-1");
  EXPECT_EQ(found.commonName, "dev-1");
  EXPECT_TRUE(m->TrustedPeers().empty());
  ASSERT_TRUE(DialPinCheck(*m, "10.0.0.1", a).ok());
  ASSERT_TRUE(EngineOf(*m).verifyPeerFingerprint("10.0.0.1", a, &found).ok());
  EXPECT_EQ(found.state, DialPin::State::kPinned);
  EXPECT_EQ(DialPinCheck(*m, "10.0.0.1", b).message(), "peer certificate mismatch for device:dev-1");
  ASSERT_TRUE(DialPinCheck(*m, " 10.0.0.9 ", anon).ok());
  EXPECT_EQ(m->TrustedPeers().count("host:10.0.0.9"), 1u);
  // A first use found before another dial pinned the key is refused.
  {
    // A store of its own: the save `m` has pending must not meet this
    // one's, whenever a loaded machine runs it.
    TempApp own;
    auto race = NewTestManager();
    // Holds a finding made while nothing was pinned. Certificate a is then pinned under the same
    // key, so pinFirstUse has to look at the pins again when it runs and not rely on this earlier
    // answer.
    DialPin first_b;
    ASSERT_TRUE(EngineOf(*race).verifyPeerFingerprint("h", b, &first_b).ok());
    ASSERT_TRUE(DialPinCheck(*race, "h", a).ok());
    EXPECT_EQ(EngineOf(*race).pinFirstUse(first_b).message(), "peer certificate mismatch for device:dev-1");
    ASSERT_TRUE(race->ResetTrustedPeer("dev-1").ok());
    ASSERT_TRUE(DialPinCheck(*race, "10.0.0.9", anon).ok());
    ASSERT_TRUE(EngineOf(*race).flushPins().ok());
  }
  // The inner TempApp left the variable on its own folder, so it is set back before m writes its
  // store and later managers look for theirs.
  ASSERT_TRUE(common::os::SetEnv("DROVEL_APP_DATA_DIR", app.scratch.path()).ok());
  ASSERT_TRUE(EngineOf(*m).flushPins().ok());
  // The exact bytes matter here: keys in sorted order, two blanks of indent and no newline at the
  // end.
  EXPECT_EQ(common::ReadFile(m->TrustStorePath()).value(),
            "{\n  \"device:dev-1\": \"" + fa + "\",\n  \"host:10.0.0.9\": \"" +
                m->TrustedPeers().at("host:10.0.0.9") + "\"\n}");
  ASSERT_TRUE(m->ResetTrustedPeer("dev-1").ok());
  // Resetting a device that has no pin is a success, so callers need not check first.
  ASSERT_TRUE(m->ResetTrustedPeer("unknown").ok());
  // A host pin with the same fingerprint moves to the device key.
  auto m2 = NewTestManager();
  // A new manager loads the store from disk, so the reset must have reached the file by now. Of
  // the two pins just the host one is left.
  EXPECT_EQ(m2->TrustedPeers().size(), 1u);
  {
    std::string store = "{\n  \"host:10.0.0.2\": \"" + fa + "\"\n}";
    // Written by hand before m3 is created, to give it a host pin that carries the fingerprint of
    // a certificate with a device id.
    ASSERT_TRUE(common::WriteFile(m2->TrustStorePath(), store).ok());
  }
  auto m3 = NewTestManager();
  ASSERT_TRUE(EngineOf(*m3).verifyPeerFingerprint("10.0.0.2", a, &found).ok());
  EXPECT_EQ(found.state, DialPin::State::kPinned);
  // The host entry is gone and not merely copied, so later checks of this certificate go by its
  // device id whatever the address.
  EXPECT_EQ(m3->TrustedPeers(), (std::map<std::string, std::string>{{"device:dev-1", fa}}));
  // Whitelist refuses unknown keys and accepts pinned ones.
  Knobs wl;
  wl.trustMode = TrustMode::kWhitelist;
  m3->Shutdown(30s);  // its move is written
  auto m4 = NewTestManager(wl);
  // The host "h" was not seen by this store, yet the certificate passes because its pin is looked
  // up by device id. The certificate without a name falls back to "host:h", which has no pin and
  // is refused.
  ASSERT_TRUE(EngineOf(*m4).verifyPeerFingerprint("h", a).ok());
  EXPECT_EQ(EngineOf(*m4).verifyPeerFingerprint("h", anon).message(), "untrusted peer host:h");
  EXPECT_EQ(EngineOf(*m4).verifyPeerFingerprint("h", nullptr).message(), "missing peer certificate");
  // Undecodable stores start empty and are rewritten as an object.
  for (const char* bad : {"[]", "{broken", R"({"a":1})"}) {
    ASSERT_TRUE(common::WriteFile(m4->TrustStorePath(), bad).ok());
    // Built anew in each round so that it loads the text just written. The third text is a valid
    // object, but its value is a number and not a fingerprint string.
    auto mb = NewTestManager();
    EXPECT_TRUE(mb->TrustedPeers().empty()) << bad;
    ASSERT_TRUE(DialPinCheck(*mb, "h", a).ok());
    ASSERT_TRUE(EngineOf(*mb).flushPins().ok());
    EXPECT_EQ(common::ReadFile(mb->TrustStorePath()).value(), "{\n  \"device:dev-1\": \"" + fa + "\"\n}");
  }
  X509_free(a);
  X509_free(b);
  X509_free(anon);
}

// A client certificate never pins: it proves an id only against a pin that
// was there, and is otherwise a candidate that the user's trust may pin.
TEST(Pins, ClientCertificatesAreCandidatesUntilTheUserTrusts) {
  TempApp app;
  auto real = generateSelfSignedCertPEM("dev-c").value();
  auto squat = generateSelfSignedCertPEM("dev-c").value();
  X509* rc = ParseCert(real.first);
  X509* sc = ParseCert(squat.first);
  ASSERT_TRUE(rc && sc);
  auto m = NewTestManager();
  Engine& e = EngineOf(*m);
  // Each row gives the certificate shown and the id claimed, then the two possible results: an id
  // proven by an existing pin, and a fingerprint that may be offered to the user for trust.
  struct Case {
    const char* what;
    X509* cert;
    const char* claimed;
    std::string proven, candidate;
  };
  // With nothing pinned no row can prove an id. A certificate that names the claimed id becomes a
  // candidate; one that names another id, or none at all, yields neither result.
  const std::vector<Case> before_trust = {
      {"names the claimed id", sc, "dev-c", "", Fingerprint(sc)},
      {"names another id", sc, "dev-other", "", ""},
      {"no certificate", nullptr, "dev-c", "", ""},
  };
  for (const auto& c : before_trust) {
    const ConnPeer got = e.examineClientCertificate("10.0.0.66", c.cert, c.claimed);
    EXPECT_EQ(got.provenId, c.proven) << c.what;
    EXPECT_EQ(got.certFingerprint, c.candidate) << c.what;
  }
  EXPECT_TRUE(m->TrustedPeers().empty());
  // The user trusts the real device's request: its certificate is pinned.
  EXPECT_TRUE(m->PinPeerCertificate(" dev-c ", Fingerprint(rc)));
  EXPECT_EQ(e.examineClientCertificate("10.0.0.7", rc, "dev-c").provenId, "dev-c");
  // The second certificate carries the same name as the pinned one but another key. It proves
  // nothing, and its fingerprint is still reported as a candidate.
  const ConnPeer other = e.examineClientCertificate("10.0.0.66", sc, "dev-c");
  EXPECT_EQ(other.provenId, "");
  EXPECT_EQ(other.certFingerprint, Fingerprint(sc));
  // Trusting another request later never replaces the pin.
  EXPECT_FALSE(m->PinPeerCertificate("dev-c", Fingerprint(sc)));
  // Pinning the same fingerprint again counts as success, so repeated trust is harmless, while an
  // empty device id is refused.
  EXPECT_TRUE(m->PinPeerCertificate("dev-c", Fingerprint(rc)));
  EXPECT_FALSE(m->PinPeerCertificate("", Fingerprint(rc)));
  EXPECT_EQ(m->TrustedPeers(), (std::map<std::string, std::string>{{"device:dev-c", Fingerprint(rc)}}));
  // Shutting down writes the pending pins, so the file can be compared right after it.
  ASSERT_TRUE(m->Shutdown(30s));
  EXPECT_EQ(common::ReadFile(m->TrustStorePath()).value(),
            "{\n  \"device:dev-c\": \"" + Fingerprint(rc) + "\"\n}");
  X509_free(rc);
  X509_free(sc);
}

// Pins that come close together share one write of the store.
TEST(Pins, ChangesShareBatchedWrites) {
  TempApp app;
  auto m = NewTestManager();
  const fs::path store = fs::u8path(m->TrustStorePath());
  std::vector<std::string> fps;
  for (int i = 0; i < 200; ++i) {
    // Makes a distinct 64-character fingerprint by writing the number over the end of a row of
    // zeros: 7 gives 63 zeros and "7", 199 gives 61 zeros and "199".
    std::string fp(64, '0');
    const std::string n = std::to_string(i);
    fp.replace(64 - n.size(), n.size(), n);
    ASSERT_TRUE(m->PinPeerCertificate("dev-" + n, fp));
  }
  std::string text;
  // The save happens in the background, so the file is polled for up to 300 times 100 ms, or 30
  // seconds. The pin looked for is the last one made; a read that fails leaves the text as it was
  // and the loop tries again.
  for (int i = 0; i < 300 && text.find("dev-199") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    auto got = common::ReadFile(store.string());
    if (got.ok()) text = *got;
  }
  EXPECT_NE(text.find("\"device:dev-0\""), std::string::npos);
  EXPECT_NE(text.find("\"device:dev-199\""), std::string::npos);
  // One write per pin would be 200; the saver shares them out (a slow
  // machine may need a few more writes, never one each).
  EXPECT_LE(EngineOf(*m).pinStoreWrites(), 20u);
  // A change after the shut-down began is written at once.
  ASSERT_TRUE(m->Shutdown(30s));
  ASSERT_TRUE(m->PinPeerCertificate("dev-late", std::string(64, 'f')));
  EXPECT_NE(common::ReadFile(store.string()).value().find("dev-late"), std::string::npos);
}

TEST(Certs, ReplacedWhenDeviceIdChanges) {
  TempApp app;
  // Declared outside the block so that the first fingerprint survives the manager that is
  // destroyed there.
  std::string fp1;
  {
    auto m = NewTestManager();
    m->SetSelfIdentity("dev-x", "X", "linux");
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    // Listen blocks until its context ends, so it needs a thread. The loop after it waits for a
    // bound port or for an error, so a failed start does not hang the test.
    std::thread t([&, c = ctx] { (void)m->Listen(c); });
    while (m->BoundPort() == 0 && m->GetListenerStatus().lastError.empty()) std::this_thread::sleep_for(5ms);
    fp1 = m->SelfFingerprint();
    EXPECT_TRUE(m->GetListenerStatus().listening);
    cancel();
    t.join();
    auto st = m->GetListenerStatus();
    EXPECT_FALSE(st.listening);
    // A stop asked for through the context is not a failure and leaves no error text behind.
    EXPECT_EQ(st.lastError, "");
  }
  auto m = NewTestManager();
  // Same folder but another device id, so the certificate stored by the first manager no longer
  // fits and a new one has to be made.
  m->SetSelfIdentity("dev-y", "Y", "linux");
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread t([&, c = ctx] { (void)m->Listen(c); });
  while (m->BoundPort() == 0 && m->GetListenerStatus().lastError.empty()) std::this_thread::sleep_for(5ms);
  EXPECT_NE(m->SelfFingerprint(), fp1);
  // A second listener on the same port fails to start and says why.
  auto clash = Manager::NewManager(logger::Logger(nullptr, logger::Level::kError), m->BoundPort(), Knobs{});
  // Called on the test thread without a way to cancel it, which works because a failed bind makes
  // Listen return at once.
  auto e = clash->Listen(common::Context::Background());
  EXPECT_FALSE(e.ok());
  auto st = clash->GetListenerStatus();
  EXPECT_FALSE(st.listening);
  EXPECT_NE(st.lastError.find("address already in use"), std::string::npos) << st.lastError;
  EXPECT_TRUE(st.addressInUse);
  cancel();
  t.join();
}

// A connected pair of transports for driving one side of an exchange.
struct Pair {
  // The transports keep raw pointers to these connections. Members are destroyed in reverse order,
  // so declaring the connections first makes them outlive the transports.
  std::unique_ptr<Conn> a, b;
  std::unique_ptr<LineSessionTransport> ta, tb;
  Pair() {
    common::net::Socket sa, sb;
    EXPECT_TRUE(common::testing::LoopbackTcpPair(sa, sb));
    // Release hands the descriptor over to the connection, so the socket object no longer closes
    // it.
    a = std::move(Conn::FromSocket(sa.Release(), 65536, 65536).value());
    b = std::move(Conn::FromSocket(sb.Release(), 65536, 65536).value());
    ta = std::make_unique<LineSessionTransport>(a.get());
    tb = std::make_unique<LineSessionTransport>(b.get());
  }
};

// The receiving side is told each incoming exchange's end directly, however
// it ends: the service frees the session's reserved names there, and a full
// event queue must not make it miss one.
TEST(Listener, ReceiveSessionEndIsReportedForEveryExchange) {
  TempApp app;
  Knobs k;
  k.tlsEnable = false;
  auto rx = NewTestManager(k);
  rx->SetSelfIdentity("rx", "RX", "linux");
  std::mutex mu;
  std::vector<std::string> ended;
  auto sink = std::make_shared<FuncSink>();
  // Runs on one of the receiver's threads, hence the lock around the list.
  sink->ended = [&](const std::string& sid) {
    std::lock_guard l(mu);
    ended.push_back(sid);
  };
  rx->SetReceiveSink(sink);
  // Subscribed and never read: every event past 1 is dropped for it.
  auto sub = rx->SubscribeEvents(1);
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread t([&, c = ctx] {
    (void)rx->Listen(c);
  });
  while (rx->BoundPort() == 0 && rx->GetListenerStatus().lastError.empty()) std::this_thread::sleep_for(5ms);
  ASSERT_GT(rx->BoundPort(), 0);

  const fs::path file = app.dir / "payload.bin";
  ASSERT_TRUE(common::WriteFile(file.string(), std::string(10000, 'x')).ok());
  auto tx = NewTestManager(k);
  tx->SetSelfIdentity("tx", "TX", "linux");
  SendItem item;
  item.path = file.string();
  item.relativePath = "payload.bin";
  const std::string addr = "127.0.0.1:" + std::to_string(rx->BoundPort());
  // The second send starts after the first has returned, and the test expects the ends to be
  // reported in that same order.
  for (const char* sid : {"111", "222"}) {
    SendOptions o;
    o.sessionId = sid;
    o.items = {item};
    auto e = tx->Send(common::Context::Background(), addr, std::move(o));
    ASSERT_TRUE(e.ok()) << e.message();
  }
  // Send may return before the receiver has run its end hook, so this waits up to 3000 times 10
  // ms, or 30 seconds. The lock is dropped before each sleep so that the hook can add its entry.
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard l(mu);
      if (ended.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ended, (std::vector<std::string>{"111", "222"}));
  }
  cancel();
  t.join();
}

// A connection task that is still blocked (here in the receive-request
// hook) when the Manager's bounded shutdown wait ends keeps the engine's
// state: the Manager is destroyed, the hook is released, and the task goes
// on using the engine (its answer, its events, the session-end hook) with
// nothing freed under it. Run under AddressSanitizer this shows no
// use after free.
TEST(Lifetime, ConnectionTaskOutlivesTheManager) {
  TempApp app;
  Knobs k;
  k.tlsEnable = false;
  // Lets the test see when the hook is entered, hold it there, and learn that the session has
  // ended. The hooks share ownership of it because they can still run after the manager is gone.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, ended = false;
  };
  auto gate = std::make_shared<Gate>();
  auto rx = NewTestManager(k);
  rx->SetSelfIdentity("rx", "RX", "linux");
  rx->SetReceiveRequestHandler([gate](const SendRequest&, const std::function<void()>&) {
    std::unique_lock l(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    // Waiting gives up the mutex, which lets the test thread see that the hook was entered and
    // later set the release flag. The predicate guards against spurious wake-ups.
    gate->cv.wait(l, [&] { return gate->released; });
    return SendResponse{true, ""};
  });
  auto sink = std::make_shared<FuncSink>();
  sink->ended = [gate](const std::string&) {
    std::lock_guard l(gate->mu);
    gate->ended = true;
    gate->cv.notify_all();
  };
  rx->SetReceiveSink(sink);
  auto sub = rx->SubscribeEvents(16);
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  std::thread listener([&rx, c = ctx] { (void)rx->Listen(c); });
  while (rx->BoundPort() == 0 && rx->GetListenerStatus().lastError.empty()) std::this_thread::sleep_for(5ms);
  ASSERT_GT(rx->BoundPort(), 0);

  const fs::path file = app.dir / "payload.bin";
  ASSERT_TRUE(common::WriteFile(file.string(), std::string(1000, 'x')).ok());
  auto tx = NewTestManager(k);
  auto [tctx, tcancel] = common::Context::WithCancel(common::Context::Background());
  // The address is worked out in the capture, on the test thread, so the sender does not touch rx,
  // which is reset while the send is still under way.
  std::thread sender([&, c = tctx, addr = "127.0.0.1:" + std::to_string(rx->BoundPort())] {
    SendOptions o;
    o.sessionId = "held";
    SendItem item;
    item.path = file.string();
    item.relativePath = "payload.bin";
    o.items = {item};
    (void)tx->Send(c, addr, std::move(o));
  });
  {
    std::unique_lock l(gate->mu);
    // Nothing else may go on until the hook is blocked; otherwise the shutdown below could finish
    // in time and the test would not cover its case.
    ASSERT_TRUE(gate->cv.wait_for(l, 60s, [&] { return gate->entered; }));
  }
  cancel();
  // The listener thread refers to rx, so it is joined before rx is reset. Cancelling ends the
  // accepting, while the connection task stays in the hook.
  listener.join();
  EXPECT_FALSE(rx->Shutdown(100ms));  // the task is still in the hook
  rx.reset();
  {
    std::lock_guard l(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  {
    std::unique_lock l(gate->mu);
    // The end hook fires after the manager was destroyed, which shows that the task ran to its end
    // on state it keeps alive itself.
    EXPECT_TRUE(gate->cv.wait_for(l, 60s, [&] { return gate->ended; }));
  }
  // Cancelled before the join so that a sender still waiting for an answer cannot hold up the
  // test.
  tcancel();
  sender.join();
  // The subscription outlived the bus: unsubscribing only closes its queue.
  sub.unsubscribe();
  EXPECT_TRUE(sub.events->Closed());
}

TEST(Handshake, BothSidesAgreeAndDialerSendsDefaults) {
  TempApp app;
  Knobs k;
  k.tlsEnable = true;
  k.fileHashEnable = true;
  auto dialer = NewTestManager(k);
  auto listener = NewTestManager();
  listener->SetSelfIdentity("L-id", "", "linux");
  Pair p;
  // The server side needs its own thread because each side waits for messages from the other.
  std::thread srv([&] {
    auto r = EngineOf(*listener).handshakeServer(*p.tb);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->second.deviceId, "unknown-device");
    EXPECT_EQ(r->second.deviceName, "Drovel");
    EXPECT_EQ(r->second.platform, "unknown");
    const auto& f = r->second.features;
    // Ten features are fixed, at indexes 0 to 9, and the hash and TLS settings switched on above
    // add one each, in that order. With both off the list ends at "await_confirm_signal", as
    // checked at the end.
    ASSERT_EQ(f.size(), 12u);
    EXPECT_EQ(f[9], "await_confirm_signal");
    EXPECT_EQ(f[10], "hash");
    EXPECT_EQ(f[11], "tls_pinning");
  });
  auto r = EngineOf(*dialer).handshakeClientWithPeer(*p.ta);
  srv.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->first.version, "1.0");
  EXPECT_EQ(r->second.deviceId, "L-id");
  // An empty name set through SetSelfIdentity is sent as it is. The defaults seen by the server
  // come from the dialer, which had no identity set.
  EXPECT_EQ(r->second.deviceName, "");
  EXPECT_EQ(HelloFeatures(false, false).back(), "await_confirm_signal");
}

// The dialer against scripted listener answers.
TEST(Handshake, DialerAnswerTable) {
  TempApp app;
  auto m = NewTestManager();
  struct Case {
    std::vector<std::string> answers;  // lines the fake listener writes
    std::string err;
  };
  // Rows end the exchange at different steps: a refusal, a wrong message type in either answer, a
  // version answer that is incompatible or selects an unsupported profile, and a field of the
  // wrong JSON type. The text of each error is part of what is checked.
  const std::vector<Case> cases = {
      {{R"({"type":"hello_ack","payload":{"accepted":false,"reason":"UNSUPPORTED_VERSION"}})"},
       "handshake rejected: UNSUPPORTED_VERSION"},
      {{R"({"type":"error","payload":{}})"}, "unexpected handshake response: error"},
      {{R"({"type":"hello_ack","payload":{"accepted":true}})",
        R"({"type":"version_ack","payload":{"compatible":true,"selected":"7.0"}})"},
       "unsupported negotiated profile: 7.0"},
      {{R"({"type":"hello_ack","payload":{"accepted":true}})",
        R"({"type":"version_ack","payload":{"compatible":false,"reason":"nope"}})"},
       "version incompatible: nope"},
      {{R"({"type":"hello_ack","payload":{"accepted":true}})", R"({"type":"hello_ack","payload":{}})"},
       "unexpected version response: hello_ack"},
      {{R"({"type":"hello_ack","payload":{"accepted":"yes"}})"},
       "json: cannot unmarshal string into field HelloAck.accepted of type bool"},
  };
  for (const auto& c : cases) {
    Pair p;
    std::thread fake([&] {
      for (const auto& line : c.answers) {
        // Reads one message before each answer, keeping the script in step with the dialer. If the
        // dialer gives up early the read fails and the thread ends.
        auto got = p.tb->ReadMessage();
        if (!got.ok()) return;
        (void)p.b->Write(line + "\n");
        (void)p.b->Flush();
      }
    });
    auto r = EngineOf(*m).handshakeClientWithPeer(*p.ta);
    fake.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A silent listener: the read ends with the idle time-out as a timeout.
  Knobs quick;
  // Short enough for a quick test. Nobody answers on the other end of the pair, so the dialer's
  // read has to run into this limit.
  quick.idleTimeout = std::chrono::seconds(1);
  auto mq = NewTestManager(quick);
  Pair p;
  auto r = EngineOf(*mq).handshakeClientWithPeer(*p.ta);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), common::ErrorKind::kTimeout);
}

TEST(Handshake, SendRequestAndResumeAnswerTables) {
  struct Case {
    std::vector<std::string> answers;
    std::string err;
    int pendingCalls;
  };
  // The first row sends two pending messages but expects a single call of the callback. The third
  // has an error without a code, which is reported as INTERNAL.
  const std::vector<Case> cases = {
      {{R"({"type":"send_request_pending","payload":{}})", R"({"type":"send_request_pending","payload":{}})",
        R"({"type":"send_response","payload":{"accepted":true}})"},
       "",
       1},
      {{R"({"type":"send_response","payload":{"accepted":false,"reason":"declined by user"}})"},
       "send request rejected: declined by user",
       0},
      {{R"({"type":"error","payload":{"message":"m"}})"}, "send request failed [INTERNAL]: m", 0},
      {{R"({"type":"control_ack","payload":{}})"}, "unexpected send response: control_ack", 0},
  };
  for (const auto& c : cases) {
    Pair p;
    std::thread fake([&] {
      auto got = p.tb->ReadMessage();
      ASSERT_TRUE(got.ok());
      // The session id travels as the message's request id, and the sender's own device id arrives
      // as the remote one.
      EXPECT_EQ(got->requestId, "sess-1");
      auto req = protocol::decodeSendRequest(*got);
      ASSERT_TRUE(req.ok());
      EXPECT_EQ(req->remoteDeviceId, "me");
      for (const auto& line : c.answers) (void)p.b->Write(line + "\n");
      (void)p.b->Flush();
    });
    int calls = 0;
    auto e = negotiateSendRequest(*p.ta, [&] { ++calls; }, "sess-1", "task", {}, "me", "Me", "linux");
    fake.join();
    EXPECT_EQ(e.message(), c.err);
    EXPECT_EQ(calls, c.pendingCalls);
  }
  // The wait for the answer ends when the connection's context ends.
  {
    Pair p;
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    // Ties reads on this connection to the context, so cancelling it ends a wait that no answer
    // would end. No callback is needed here since no pending message arrives.
    p.a->BindContext(ctx);
    std::thread stopper([c = cancel] {
      std::this_thread::sleep_for(50ms);
      c();
    });
    auto t0 = common::Clock::now();
    auto e = negotiateSendRequest(*p.ta, nullptr, "s", "", {}, "", "", "");
    stopper.join();
    EXPECT_EQ(e.kind(), common::ErrorKind::kCancelled);
    EXPECT_LT(common::Clock::now() - t0, 10s);
    // Uses a fresh pair because the first connection is bound to a cancelled context. A context
    // that runs out gives kTimeout, whereas the cancel above gave kCancelled, so callers can tell
    // the two apart.
    Pair q;
    auto [tctx, tcancel] = common::Context::WithTimeout(common::Context::Background(), 50ms);
    q.a->BindContext(tctx);
    EXPECT_EQ(awaitFinalControlAck(*q.ta).kind(), common::ErrorKind::kTimeout);
    tcancel();
  }
  struct ResumeCase {
    std::string answer;
    int64_t offset;
    std::string err;
  };
  // A negative offset is raised to 0 and still succeeds, even with a reason present, and 40 is
  // passed on unchanged. A refusal or another message type becomes an error, so it is not mistaken
  // for starting at 0.
  const std::vector<ResumeCase> rcases = {
      {R"({"type":"resume_ack","payload":{"accepted":true,"offset":-5,"reason":"x"}})", 0, ""},
      {R"({"type":"resume_ack","payload":{"accepted":true,"offset":40}})", 40, ""},
      {R"({"type":"resume_ack","payload":{"accepted":false,"reason":"busy"}})", 0, "resume rejected: busy"},
      {R"({"type":"send_response","payload":{}})", 0, "unexpected resume response: send_response"},
  };
  for (const auto& c : rcases) {
    Pair p;
    std::thread fake([&] {
      (void)p.tb->ReadMessage();
      (void)p.b->Write(c.answer + "\n");
      (void)p.b->Flush();
    });
    auto r = negotiateResumeClient(*p.ta, std::chrono::seconds(60), "f", "", 100, "");
    fake.join();
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.offset);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace drovel::transfer
