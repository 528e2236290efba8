#include "manager/ui/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>

#include "manager/core/elevation.h"

namespace kovra::manager {
namespace {

constexpr int kConnectWaitMs = 1000;
// A start that holds the lock only looks and listens; a lock held longer belongs to a copy that hangs.
constexpr int kLockWaitMs = 5000;
constexpr char kShowRequest[] = "show\n";

QString InstallationKey(const QString& program_folder) {
  const QString canonical = QFileInfo(program_folder).canonicalFilePath();
  const QByteArray path = (canonical.isEmpty() ? QDir::cleanPath(program_folder) : canonical).toUtf8();
  return QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace

QString RuntimeFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()) return QDir::cleanPath(runtime);
  return QDir::tempPath();
}

SingleInstance::SingleInstance(const QString& program_folder, QObject* parent)
    : QObject(parent),
      server_name_(RuntimeFolder() + "/KovraManager-" + QString::number(getuid()) +
                   (IsProcessElevated() ? "-elevated-" : "-") + InstallationKey(program_folder)) {}

bool SendLocalMessage(const QString& server_path, const char* message) {
  QLocalSocket socket;
  socket.connectToServer(server_path);
  if (!socket.waitForConnected(kConnectWaitMs)) return false;
  socket.write(message);
  socket.waitForBytesWritten(kConnectWaitMs);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::HandOverOrListen() {
  QLockFile lock(server_name_ + ".lock");
  // Without the lock (a folder that refuses it) the look and the listening still work, only not as
  // one step.
  const bool locked = lock.tryLock(kLockWaitMs);
  if (SendLocalMessage(server_name_, kShowRequest)) return true;
  // Nobody answered: a socket left by an instance that crashed is stale.
  QLocalServer::removeServer(server_name_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(server_name_);
  if (locked) lock.unlock();
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      emit showRequested();
    }
  });
  return false;
}

}  // namespace kovra::manager
