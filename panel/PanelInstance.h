// One panel per user session, and the hand-over to an elevated copy.
//
// The first panel of a user listens on a local socket named in the user's own
// runtime directory (QLocalServer, user access only). A later start reaches
// it, asks it to come to the front and ends. An elevated copy, started by
// the panel that asked for rights, reports through the same socket that it
// runs, so that the asking panel quits only then. The installer, before it
// replaces the panel's program, asks it through the socket to end at once.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace tarnwall::panel {

class PanelInstance : public QObject {
  Q_OBJECT

 public:
  // `name`: the socket's name; DefaultName() for the panel itself.
  explicit PanelInstance(QString name, QObject* parent = nullptr);

  // The user's own name: a socket in the user's runtime directory; empty
  // when the user has none (listen() then runs Alone).
  static QString DefaultName();

  // Delivers one of the messages below to the panel listening on `name`;
  // true when it took it. Waits at most a second or two; GUI thread.
  static bool Tell(const QString& name, const QByteArray& message);

  enum class Start {
    First,   // listening: this is the session's panel
    Raised,  // another panel listens there and has been told to come forward
    Alone,   // the name cannot be taken; the panel runs without it
  };
  Start listen();

  // The full name of the socket while listening, else the name given.
  QString serverName() const;

  static const QByteArray kRaise;            // "come to the front"
  static const QByteArray kElevatedStarted;  // "the elevated copy runs"
  // "end now": the application's event loop ends with code 0 at once. The
  // panel holds nothing unsaved (every change goes to the service when it
  // is made), so nothing is asked or written first.
  static const QByteArray kQuit;

 signals:
  void raiseRequested();
  void elevatedCopyStarted();

 private:
  void onConnection();

  QString name;
  QLocalServer server;
};

}  // namespace tarnwall::panel
