// One running administration program per account, rights and installation: a second start of the
// same installation's program asks the first to show its window and ends, also while the first
// still asks for rights. Programs of other installations run side by side.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kovra::manager {

// The folder for the program's sockets: the account's runtime folder ($XDG_RUNTIME_DIR), else the
// temporary folder.
QString RuntimeFolder();

// Connects to the local server at server_path (waiting up to a second), sends message and hangs up.
// False when nobody listens there.
bool SendLocalMessage(const QString& server_path, const char* message);

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // program_folder names the installation. The instance's socket is
  // "<runtime folder>/KovraManager-<user id>[-elevated]-<hash of the folder's canonical path>": the
  // user id and the rights keep an elevated instance and the copy without rights that started it
  // from answering each other.
  explicit SingleInstance(const QString& program_folder, QObject* parent = nullptr);

  // The socket's path.
  const QString& ServerName() const { return server_name_; }

  // True when another instance of this installation runs: it has been asked to show its window and
  // this start ends. Otherwise this instance answers later starts from now on (showRequested for
  // each). The look and the listening happen under a lock file, so of two starts at once one hands
  // over to the other, and a socket is removed only when nobody answers on it.
  bool HandOverOrListen();

 signals:
  void showRequested();

 private:
  QString server_name_;
  QLocalServer server_;
};

}  // namespace kovra::manager
