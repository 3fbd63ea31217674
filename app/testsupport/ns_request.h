#pragma once
// Plain HTTP against a daemon that runs inside a network namespace made by
// a test (the app under test runs in another one or in none).
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <thread>
#include <utility>

#include "utils/json.h"

namespace drovel::app::testing {

// One HTTP/1.1 exchange with 127.0.0.1:port of network namespace `ns`,
// with the daemon's API secret `token` when one is given. The socket is
// made by a thread that joined the namespace; the connected socket keeps it.
inline std::pair<int, Json> nsRequest(const QString& ns, int port, const char* method, const QString& path,
                                      const Json& body = Json(), const QByteArray& token = QByteArray()) {
  int fd = -1;
  std::thread t([&] {
    const int nsfd = ::open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    const bool joined = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!joined) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  if (fd < 0) return {0, Json()};
  const QByteArray payload = body.is_null() ? QByteArray() : dumpJson(body);
  QByteArray req = QByteArray(method) + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                   QByteArray::number(port) + "\r\nConnection: close\r\n";
  if (!payload.isEmpty()) req += "Content-Type: application/json\r\n";
  if (!token.isEmpty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
  ::send(fd, req.constData(), static_cast<size_t>(req.size()), MSG_NOSIGNAL);
  QByteArray answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, n);
  }
  ::close(fd);
  const qsizetype head = answer.indexOf("\r\n\r\n");
  if (head < 0) return {0, Json()};
  const int status = answer.mid(9, 3).toInt();
  try {
    return {status, parseJson(answer.mid(head + 4))};
  } catch (const std::exception&) {
    return {status, Json()};
  }
}

}  // namespace drovel::app::testing
