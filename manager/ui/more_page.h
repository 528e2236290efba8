#pragma once

#include "manager/ui/page.h"
