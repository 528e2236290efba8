/*
 * Returns "#", the marker that window texts carry where values are filled in.
 */
#include "manager/core/version_identity.h"

namespace kovra::manager {

const char* FillTemplateMarker() { return "#"; }

}  // namespace kovra::manager
