#include "panel/PanelInstance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QStandardPaths>

namespace tarnwall::panel {

namespace {

constexpr int kWaitMs = 1500;
// A message is one short line; anything longer is not ours.
constexpr qint64 kMaxMessage = 64;

}  // namespace

const QByteArray PanelInstance::kRaise = QByteArrayLiteral("raise\n");
const QByteArray PanelInstance::kElevatedStarted = QByteArrayLiteral("elevated-started\n");
const QByteArray PanelInstance::kQuit = QByteArrayLiteral("quit-for-update\n");

PanelInstance::PanelInstance(QString name, QObject* parent) : QObject(parent), name(std::move(name)) {
  connect(&server, &QLocalServer::newConnection, this, &PanelInstance::onConnection);
}

QString PanelInstance::DefaultName() {
  // The runtime directory is the user's own (Qt checks its owner and
  // rights), so no other user can take or fake the name. Without one there
  // is no name: a shared folder would let another user sit on it.
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/tarnwall-panel");
}

bool PanelInstance::Tell(const QString& name, const QByteArray& message) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(kWaitMs)) return false;
  socket.write(message);
  // Written into a connected local socket, the line waits there for the
  // listener's next turn of its event loop.
  socket.flush();
  return socket.bytesToWrite() == 0 || socket.waitForBytesWritten(kWaitMs);
}

PanelInstance::Start PanelInstance::listen() {
  if (name.isEmpty()) return Start::Alone;
  if (Tell(name, kRaise)) return Start::Raised;
  // Nobody answers: a socket left by a panel that died is taken over.
  QLocalServer::removeServer(name);
  server.setSocketOptions(QLocalServer::UserAccessOption);
  return server.listen(name) ? Start::First : Start::Alone;
}

QString PanelInstance::serverName() const { return server.isListening() ? server.fullServerName() : name; }

void PanelInstance::onConnection() {
  while (QLocalSocket* socket = server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessage) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(kMaxMessage);
      socket->disconnectFromServer();
      if (line == kRaise) emit raiseRequested();
      if (line == kElevatedStarted) emit elevatedCopyStarted();
      if (line == kQuit) QCoreApplication::exit(0);
    });
  }
}

}  // namespace tarnwall::panel
