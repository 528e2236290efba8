// The pictures of the site list and the new-site wizard, drawn rather than shipped as files.
#pragma once

#include <QPixmap>

namespace kovra::manager {

// A globe of size x size pixels; with a padlock for a site served over TLS.
QPixmap SitePicture(int size, bool locked);

}  // namespace kovra::manager
