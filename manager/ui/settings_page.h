// The settings page: the server-wide [Settings] values, checked and saved by "应用", and the
// buttons that open three plug-ins' own files.
#pragma once

#include "manager/ui/page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kovra::manager {

class ControlBinder;

// The page's controls that its code uses, bound once after the page is built.
struct SettingsPageHandles {
  QLabel* title = nullptr;
  QLineEdit* max_connections = nullptr;
  QLineEdit* connections = nullptr;
  QLineEdit* server_admin = nullptr;
  QLineEdit* limit_post = nullptr;
  QCheckBox* directory_listing = nullptr;
  QCheckBox* write_access_log = nullptr;
  QCheckBox* enable_gzip = nullptr;
  QPushButton* apply = nullptr;
  QPushButton* isapi = nullptr;
  QPushButton* fpm = nullptr;
  QPushButton* url_rewrite = nullptr;

  void Bind(ControlBinder& bind);
};

}  // namespace kovra::manager
