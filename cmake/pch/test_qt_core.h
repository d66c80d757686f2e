// Headers every test program of the application's logic parses, precompiled once for all of them.
#pragma once
#include <gtest/gtest.h>

#include "qt_core.h"
