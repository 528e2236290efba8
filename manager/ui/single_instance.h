// One running administration program per account: a second start asks the first to show its window
// and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace kovra::manager {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // key names the instance; the account's user id is added, so an elevated instance (root) and the
  // account that started it never answer each other.
  explicit SingleInstance(const QString& key, QObject* parent = nullptr);

  // True when another instance runs: it has been asked to show its window. Else this object
  // listens from now on and emits showRequested for each later start.
  bool HandOverToRunningInstance();

 signals:
  void showRequested();

 private:
  QString server_name_;
  QLocalServer server_;
};

}  // namespace kovra::manager
