#include "manager/ui/single_instance.h"

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

namespace kovra::manager {
namespace {

constexpr int kConnectWaitMs = 1000;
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
      server_name_(RuntimeFolder() + "/KovraManager-" + QString::number(getuid()) + "-" + InstallationKey(program_folder)) {}

bool SendLocalMessage(const QString& server_path, const char* message) {
  QLocalSocket socket;
  socket.connectToServer(server_path);
  if (!socket.waitForConnected(kConnectWaitMs)) return false;
  socket.write(message);
  socket.waitForBytesWritten(kConnectWaitMs);
  socket.disconnectFromServer();
  return true;
}

bool SingleInstance::HandOverToRunningInstance() { return SendLocalMessage(server_name_, kShowRequest); }

void SingleInstance::ListenForLaterStarts() {
  // Nobody answered: a socket left by an instance that crashed is stale.
  QLocalServer::removeServer(server_name_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(server_name_);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      emit showRequested();
    }
  });
}

}  // namespace kovra::manager
