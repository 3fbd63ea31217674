/*
 * Wraps the daemon's operations as coroutines: each builds a loopback request, awaits the client
 * and turns the answer into a typed value, a plain JSON tree or an exception. Most go through get
 * or postJson, which insist on status 200 and a JSON body; acceptReceive and refreshDiscovery send
 * by themselves because they don't read the body. Two flows last longer than one request.
 * startSendFiles prepares the items, posts them and leaves the cleanup to watchSend, which polls
 * getSessions until the transfer is over. extractArchive starts a job and polls its status until
 * it reaches a final state.
 */
#include "bridge/http_bridge.h"

#include <QPointer>
#include <QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "bridge/peer_address.h"

namespace drovel::app {

// m_what is built by toString(), which reads the other two members, so the class must declare it
// after them: members are initialised in declaration order, not in the order written here.
BridgeException::BridgeException(QString message, QString details)
    : m_message(std::move(message)), m_details(std::move(details)), m_what(toString().toStdString()) {}

QString BridgeException::toString() const {
  return QStringLiteral("BridgeException: ") + m_message + u'\n' + m_details;
}

namespace {

QString statusText(int status) { return QString::number(status); }

// Throws JsonTypeError rather than BridgeException, so a wrongly shaped answer reaches callers as
// a different type than a refused request. A JSON null is rejected too.
void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw JsonTypeError(std::string(what) + ": expected a JSON object, got " + j.type_name());
  }
}

}  // namespace

HttpBridge::HttpBridge(HttpClient& client, std::function<int()> port, Scheduler& scheduler, QObject* parent,
                       Preparer preparer)
    : QObject(parent), m_client(client), m_port(std::move(port)), m_scheduler(scheduler),
      m_prepare(std::move(preparer)) {}

QString HttpBridge::baseAddress() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port()); }

// Asks for the port and the token anew at every call, so a request built after the daemon moved
// goes to the new port. Without a token source the bearer stays unset.
HttpRequest HttpBridge::daemonRequest(QByteArray method, const QString& path,
                                      const QList<std::pair<QString, QString>>& query) const {
  HttpRequest req;
  req.method = std::move(method);
  req.url = loopbackUrl(m_port(), path, query);
  if (m_token) req.bearer = m_token();
  return req;
}

// The parameters are taken by value because the coroutine outlives the caller's temporaries while
// it is suspended. Failures keep distinct types: HttpError when no answer came, BridgeException
// for a status other than 200 (with the body as details), and the parser's own exception for a bad
// body.
QCoro::Task<Json> HttpBridge::get(QString path, std::chrono::milliseconds timeout,
                                  QList<std::pair<QString, QString>> query) {
  HttpRequest req = daemonRequest("GET", path, query);
  req.timeout = timeout;
  const HttpResponse res = co_await m_client.send(std::move(req));
  if (!res.answered) throw HttpError(res.error.toStdString());
  if (res.status != 200) {
    throw BridgeException(QStringLiteral("GET ") + path + QStringLiteral(" failed: ") + statusText(res.status),
                          QString::fromUtf8(res.body));
  }
  co_return parseJson(res.body);
}

// Unlike get, this reports a missing answer, a wrong status and unparsable JSON all as
// BridgeException, with a message starting "POST <path> failed". Callers that ignore the result
// still depend on the body: a 200 with something other than JSON throws, and so does a 204.
QCoro::Task<Json> HttpBridge::postJson(QString path, Json body, std::chrono::milliseconds timeout) {
  HttpRequest req = daemonRequest("POST", path);
  req.body = dumpJson(body);
  req.contentType = "application/json";
  req.timeout = timeout;
  const HttpResponse res = co_await m_client.send(std::move(req));
  const QString failed = QStringLiteral("POST ") + path + QStringLiteral(" failed");
  if (!res.answered) throw BridgeException(failed, res.error);
  if (res.status != 200) {
    throw BridgeException(failed + QStringLiteral(": ") + statusText(res.status), QString::fromUtf8(res.body));
  }
  // A large answer (an archive's listing may be 20 MB) is parsed on a
  // worker, so the window keeps drawing meanwhile; it comes back behind a
  // pointer, since a future hands out copies of its result.
  using Parsed = std::shared_ptr<std::pair<Json, QString>>;
  // A parse error is caught here and carried back as text in the pair's second half, so it takes
  // the same route whether the parse ran on a worker or in place. Empty text means success.
  auto parse = [](QByteArray body) -> Parsed {
    try {
      return std::make_shared<std::pair<Json, QString>>(parseJson(body), QString());
    } catch (const JsonParseError& e) {
      return std::make_shared<std::pair<Json, QString>>(Json(), QString::fromUtf8(e.what()));
    }
  };
  Parsed parsed;
  // A body of exactly kParseOnWorkerBytes is still parsed in place. Handing the body to the worker
  // is cheap, since QByteArray shares its data.
  if (res.body.size() > kParseOnWorkerBytes) {
    QFuture<Parsed> parsing = QtConcurrent::run(parse, res.body);
    parsed = co_await parsing;
  } else {
    parsed = parse(res.body);
  }
  if (!parsed->second.isEmpty()) throw BridgeException(failed, parsed->second);
  // Moving out through the pointer avoids a deep copy of the tree; nobody else reads it
  // afterwards.
  co_return std::move(parsed->first);
}

// ------------------------------------------------------------------ sessions

QCoro::Task<QList<Session>> HttpBridge::getSessions() {
  const Json res = co_await get(QStringLiteral("/sessions"));
  QList<Session> out;
  // An answer that is not a list gives an empty result, not an error; watchSend then takes its
  // session as ended.
  if (!res.is_array()) co_return out;
  // Read once, so all sessions of one answer carry the same time.
  const QDateTime now = m_scheduler.now();
  for (const Json& e : res) out.append(Session::fromJson(e, now));
  co_return out;
}

// Once m_prepare has returned, its cleanup is owed: a failure up to the daemon's answer runs it
// here, a success passes it to watchSend. Anything added between the two belongs inside the try
// block, or an exception there would skip the cleanup.
QCoro::Task<Session> HttpBridge::startSendFiles(QString target, QList<SendItem> items,
                                                std::optional<QString> taskId) {
  target = normalizePeerTarget(target);
  PreparedSendPayload payload = co_await m_prepare(std::move(items));
  // C++ forbids co_await inside a catch handler, so the exception is kept here and the cleanup
  // awaited after the handler has ended.
  std::exception_ptr failure;
  Session session;
  try {
    Json req = Json::object();
    req["target"] = toStd(target);
    // A task id of blanks only is treated like a missing one and left out of the request.
    const QString task = taskId ? taskId->trimmed() : QString();
    if (!task.isEmpty()) req["taskId"] = toStd(task);
    Json paths = Json::array();
    Json list = Json::array();
    // Both lists are filled in the same pass, so entry n of "paths" and entry n of "items"
    // describe the same file. Blank optional texts are omitted and the others trimmed: a
    // transferPath of " a/b " is sent as "a/b".
    for (const SendItem& item : payload.items) {
      paths.push_back(toStd(item.path));
      Json o = Json::object();
      o["path"] = toStd(item.path);
      if (item.transferPath && !item.transferPath->trimmed().isEmpty()) {
        o["relativePath"] = toStd(item.transferPath->trimmed());
      }
      o["source"] = toStd(item.source);
      o["intent"] = toStd(item.intent);
      if (item.assetId && !item.assetId->trimmed().isEmpty()) o["assetId"] = toStd(item.assetId->trimmed());
      o["isOriginal"] = item.isOriginal;
      o["isSubtype"] = item.isSubtype;
      o["mediaExpanded"] = item.mediaExpanded;
      list.push_back(std::move(o));
    }
    req["paths"] = std::move(paths);
    req["items"] = std::move(list);
    const Json res = co_await postJson(QStringLiteral("/tasks/send-local"), std::move(req));
    requireObject(res, "/tasks/send-local");
    QString sessionId;
    // A missing or null id leaves sessionId empty; any other type that is not text throws and so
    // leads to the cleanup below.
    if (auto it = res.find("sessionId"); it != res.end() && !it->is_null()) {
      if (!it->is_string()) throw JsonTypeError("/tasks/send-local: sessionId is not text");
      sessionId = fromStd(it->get<std::string>());
    }
    // Made up locally, without asking the daemon for the session: it carries the normalised target
    // and starts as Connecting.
    session = Session{sessionId, target, 0, SessionState::Connecting, m_scheduler.now()};
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (payload.cleanup) {
      // An error of the cleanup is swallowed so that the caller gets the failure that caused it.
      try {
        co_await payload.cleanup();
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  watchSend(session.sessionId, payload.cleanup);  // runs on its own
  co_return session;
}

// Waits first and asks afterwards, then runs the cleanup once the session is inactive, gone from
// the list, no longer queryable, or the limit has passed. The cleanup is held by value, since
// startSendFiles has long returned by then.
QCoro::Task<void> HttpBridge::watchSend(QString sessionId, std::function<QCoro::Task<void>()> cleanup) {
  QPointer<HttpBridge> self(this);
  const qint64 began = m_scheduler.monotonicMs();
  const qint64 limit = std::chrono::milliseconds(kSendWatchLimit).count();
  for (;;) {
    co_await m_scheduler.sleep(kSendWatchInterval, this);
    // The bridge may be destroyed during any suspension, so this check must come before the next
    // use of a member; it is repeated after the query for the same reason.
    if (!self) co_return;
    bool ended = false;
    try {
      const QList<Session> sessions = co_await getSessions();
      auto it = std::find_if(sessions.begin(), sessions.end(),
                             [&](const Session& s) { return s.sessionId == sessionId; });
      ended = it == sessions.end() || !it->isActive();
    } catch (...) {
      ended = true;
    }
    if (!self) co_return;
    // The limit is tested only once per round, so the watch can overrun it by up to one interval
    // plus one query. Monotonic time keeps changes of the wall clock out of it.
    if (ended || m_scheduler.monotonicMs() - began >= limit) break;
  }
  if (cleanup) {
    try {
      co_await cleanup();
    } catch (...) {
    }
  }
}

QCoro::Task<void> HttpBridge::sendText(QString target, QString text) {
  Json req = Json::object();
  req["target"] = toStd(normalizePeerTarget(target));
  req["text"] = toStd(text);
  co_await postJson(QStringLiteral("/send-text"), std::move(req));
}

QCoro::Task<void> HttpBridge::updateSessionState(QString sessionId, SessionState state) {
  Json req = Json::object();
  req["sessionId"] = toStd(sessionId);
  req["state"] = toStd(state.text());
  co_await postJson(QStringLiteral("/tasks/state"), std::move(req));
}

// Reports trouble with the request or its answer as false instead of throwing. Only a boolean true
// counts: {"ok":true} gives true, while {"ok":"true"}, {"ok":1} and {} give false.
QCoro::Task<bool> HttpBridge::cleanupPeerTask(QString target, QString taskId) {
  Json req = Json::object();
  req["target"] = toStd(normalizePeerTarget(target));
  req["taskId"] = toStd(taskId);
  try {
    const Json res = co_await postJson(QStringLiteral("/tasks/cleanup-peer"), std::move(req));
    if (!res.is_object()) co_return false;
    auto it = res.find("ok");
    co_return it != res.end() && it->is_boolean() && it->get<bool>();
  } catch (...) {
    co_return false;
  }
}

// ------------------------------------------------------------------ receive and trust

QCoro::Task<bool> HttpBridge::acceptReceive(QString sessionId, bool trustDevice) {
  // Bypasses postJson so that a refusal or a missing answer becomes false rather than an
  // exception. The body is not parsed, so a 200 counts as accepted whatever it contains.
  Json body = Json::object();
  body["sessionId"] = toStd(sessionId);
  body["trustDevice"] = trustDevice;
  HttpRequest req = daemonRequest("POST", QStringLiteral("/receive/accept"));
  req.body = dumpJson(body);
  req.contentType = "application/json";
  req.timeout = kDefaultTimeout;
  const HttpResponse res = co_await m_client.send(std::move(req));
  co_return res.answered && res.status == 200;
}

QCoro::Task<void> HttpBridge::declineReceive(QString sessionId) {
  Json req = Json::object();
  req["sessionId"] = toStd(sessionId);
  co_await postJson(QStringLiteral("/receive/decline"), std::move(req));
}

QCoro::Task<void> HttpBridge::trustDevice(QString deviceId, QString deviceName, QString ip, QString platform,
                                          qint64 port) {
  Json req = Json::object();
  req["deviceId"] = toStd(deviceId);
  req["deviceName"] = toStd(deviceName);
  req["ip"] = toStd(ip);
  req["port"] = port;
  req["platform"] = toStd(platform);
  co_await postJson(QStringLiteral("/device/trust"), std::move(req));
}

QCoro::Task<void> HttpBridge::untrustDevice(QString deviceId) {
  Json req = Json::object();
  req["deviceId"] = toStd(deviceId);
  co_await postJson(QStringLiteral("/device/untrust"), std::move(req));
}

QCoro::Task<void> HttpBridge::resetTrustedPeer(QString deviceId) {
  Json req = Json::object();
  req["deviceId"] = toStd(deviceId);
  co_await postJson(QStringLiteral("/trust/reset-peer"), std::move(req));
}

// ------------------------------------------------------------------ settings

QCoro::Task<void> HttpBridge::setDeviceName(QString name) {
  Json req = Json::object();
  req["deviceName"] = toStd(name);
  co_await postJson(QStringLiteral("/config/device-name"), std::move(req));
}

QCoro::Task<void> HttpBridge::setIntegrityCheck(bool enabled) {
  Json req = Json::object();
  req["enabled"] = enabled;
  co_await postJson(QStringLiteral("/config/integrity-check"), std::move(req));
}

QCoro::Task<void> HttpBridge::setReceiveConfirm(bool enabled) {
  Json req = Json::object();
  req["enabled"] = enabled;
  co_await postJson(QStringLiteral("/config/receive-confirm"), std::move(req));
}

// ------------------------------------------------------------------ discovery

QCoro::Task<QStringList> HttpBridge::connectByCode(QString code) {
  QList<std::pair<QString, QString>> query;
  query.append({QString::fromLatin1("code"), code});
  const Json res = co_await get(QString::fromLatin1("/resolve-code"), kResolveTimeout, std::move(query));
  requireObject(res, "/resolve-code");
  QStringList out;
  auto it = res.find("candidates");
  // No candidates is a normal result and gives an empty list; a value of another type is an error.
  if (it == res.end() || it->is_null()) co_return out;
  if (!it->is_array()) throw JsonTypeError("/resolve-code: candidates is not a list");
  for (const Json& c : *it) out << jsonToText(c);
  co_return out;
}

QCoro::Task<void> HttpBridge::refreshDiscovery() {
  HttpRequest req = daemonRequest("POST", QStringLiteral("/refresh"));
  req.timeout = kRefreshTimeout;
  // Taken before the await, because the port may have changed by the time a failure is reported.
  const QString base = baseAddress();
  const HttpResponse res = co_await m_client.send(std::move(req));
  if (!res.answered) throw BridgeException(QStringLiteral("core daemon not reachable at ") + base, res.error);
  if (res.status != 200) {
    throw BridgeException(QStringLiteral("POST /refresh failed: ") + statusText(res.status),
                          QString::fromUtf8(res.body));
  }
}

QCoro::Task<DiscoveryDiagnostics> HttpBridge::getDiagnostics() {
  const Json res = co_await get(QStringLiteral("/discovery/diagnostics"));
  co_return DiscoveryDiagnostics::fromJson(res);
}

QCoro::Task<DaemonHealth> HttpBridge::pingHealth(std::chrono::milliseconds timeout) {
  const Json res = co_await get(QStringLiteral("/healthz"), timeout);
  // Throws BridgeException here instead of using requireObject, so the unexpected payload itself
  // appears in the details.
  if (!res.is_object()) throw BridgeException(QStringLiteral("unexpected healthz payload"), dumpJsonText(res));
  co_return DaemonHealth::fromJson(res);
}

// ------------------------------------------------------------------ files and archives

QCoro::Task<void> HttpBridge::openPath(QString path) {
  Json req = Json::object();
  req["path"] = toStd(path);
  co_await postJson(QStringLiteral("/fs/open"), std::move(req));
}

QCoro::Task<void> HttpBridge::revealPath(QString path) {
  Json req = Json::object();
  req["path"] = toStd(path);
  co_await postJson(QStringLiteral("/fs/reveal"), std::move(req));
}

QCoro::Task<Json> HttpBridge::listArchive(QString path, QString password) {
  Json req = Json::object();
  req["path"] = toStd(path);
  // An empty password is left out altogether, so the daemon sees no field rather than an empty
  // one; the other archive calls do the same.
  if (!password.isEmpty()) req["password"] = toStd(password);
  Json res = co_await postJson(QStringLiteral("/fs/archive/list"), std::move(req));
  requireObject(res, "/fs/archive/list");
  co_return res;
}

QCoro::Task<Json> HttpBridge::extractArchiveEntry(QString path, QString entryName, QString destPath,
                                                  QString destRoot, QString password) {
  Json req = Json::object();
  req["path"] = toStd(path);
  req["entryName"] = toStd(entryName);
  req["destPath"] = toStd(destPath);
  req["destRoot"] = toStd(destRoot);
  if (!password.isEmpty()) req["password"] = toStd(password);
  Json res = co_await postJson(QStringLiteral("/fs/archive/extract-entry"), std::move(req), kExtractEntryTimeout);
  requireObject(res, "/fs/archive/extract-entry");
  co_return res;
}

QCoro::Task<QString> HttpBridge::startExtract(QString path, QString password) {
  Json req = Json::object();
  req["path"] = toStd(path);
  if (!password.isEmpty()) req["password"] = toStd(password);
  const Json res = co_await postJson(QStringLiteral("/fs/extract"), std::move(req));
  requireObject(res, "/fs/extract");
  QString jobId;
  if (auto it = res.find("jobId"); it != res.end() && !it->is_null()) jobId = jsonToText(*it).trimmed();
  // A missing, null or blank id is refused here, so callers can poll with the result without
  // checking it.
  if (jobId.isEmpty()) throw BridgeException(QStringLiteral("start extract failed"), QStringLiteral("no jobId in response"));
  co_return jobId;
}

QCoro::Task<Json> HttpBridge::getExtractStatus(QString jobId) {
  Json req = Json::object();
  req["jobId"] = toStd(jobId);
  Json res = co_await postJson(QStringLiteral("/fs/extract/status"), std::move(req));
  requireObject(res, "/fs/extract/status");
  co_return res;
}

// Best effort: failures are dropped and the caller can't tell them from success. A running
// extractArchive learns of a cancellation through the job's state.
QCoro::Task<void> HttpBridge::cancelExtract(QString jobId) {
  Json req = Json::object();
  req["jobId"] = toStd(jobId);
  try {
    co_await postJson(QStringLiteral("/fs/extract/cancel"), std::move(req));
  } catch (...) {
  }
}

// Ends with an object holding either "ok", "outDir" and "count", or "error". Exceptions from
// starting the job or from a single status query pass straight to the caller. There is no overall
// time limit: any state not handled below leads to another round.
QCoro::Task<Json> HttpBridge::extractArchive(QString path, QString password) {
  const QString jobId = co_await startExtract(path, password);
  for (;;) {
    co_await m_scheduler.sleep(kExtractPollInterval, this);
    const Json status = co_await getExtractStatus(jobId);
    // Treats null like a missing field. The pointer refers into this round's status, so values are
    // copied into the result before returning.
    auto field = [&](const char* key) -> const Json* {
      auto it = status.find(key);
      return it == status.end() || it->is_null() ? nullptr : &*it;
    };
    const ExtractJobState state = ExtractJobState::fromText(field("state") ? jsonToText(*field("state")) : QString());
    Json out = Json::object();
    // Both extra keys are set even when the daemon left them out: a finished job with count 3 and
    // no outDir gives ok true, outDir null and count 3.
    if (state == ExtractJobState::Done) {
      out["ok"] = true;
      out["outDir"] = field("outDir") ? *field("outDir") : Json();
      out["count"] = field("count") ? *field("count") : Json();
      co_return out;
    }
    if (state == ExtractJobState::Error) {
      out["error"] = field("error") ? *field("error") : Json(std::string("unknown error"));
      co_return out;
    }
    // A cancelled job and a missing password end with the state's text
    // as the error.
    if (state.isOneOf({ExtractJobState::Cancelled, ExtractJobState::PasswordRequired})) {
      out["error"] = toStd(state.text());
      co_return out;
    }
  }
}

}  // namespace drovel::app
