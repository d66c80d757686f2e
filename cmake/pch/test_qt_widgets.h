// Headers every test program of the screens parses, precompiled once for all of them.
#pragma once
#include <gtest/gtest.h>

#include "qt_widgets.h"
