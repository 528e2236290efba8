#include "manager/ui/single_instance.h"

#include <unistd.h>

#include <QLocalSocket>

namespace kovra::manager {
namespace {

constexpr int kConnectWaitMs = 1000;
constexpr char kShowRequest[] = "show\n";

}  // namespace

SingleInstance::SingleInstance(const QString& key, QObject* parent)
    : QObject(parent), server_name_(key + "-" + QString::number(getuid())) {}

bool SingleInstance::HandOverToRunningInstance() {
  QLocalSocket socket;
  socket.connectToServer(server_name_);
  if (socket.waitForConnected(kConnectWaitMs)) {
    socket.write(kShowRequest);
    socket.waitForBytesWritten(kConnectWaitMs);
    socket.disconnectFromServer();
    return true;
  }
  // Nobody answers: a socket left by an instance that crashed is stale.
  QLocalServer::removeServer(server_name_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  server_.listen(server_name_);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      emit showRequested();
    }
  });
  return false;
}

}  // namespace kovra::manager
