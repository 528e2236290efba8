// SitesPage: the list of the sites in Hosts/, with add (the new-site wizard), edit, delete and the
// pop-up menu "虚拟主机(&V)".
#pragma once

#include <QtCore/qnamespace.h>

#include "manager/ui/page.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kovra::manager {

class ControlBinder;

// The page's controls that its code uses, bound once after the page is built.
struct SitesPageHandles {
  QTreeWidget* list = nullptr;
  QPushButton* add = nullptr;
  QPushButton* edit = nullptr;
  QPushButton* remove = nullptr;

  void Bind(ControlBinder& bind);
};

// The picture a site row shows: 3 for a site served over TLS, 0 otherwise. Kept in the first
// column's Qt::UserRole.
inline constexpr int kSitePictureRole = Qt::UserRole;
int SiteRowPicture(const QTreeWidgetItem* item);

}  // namespace kovra::manager
