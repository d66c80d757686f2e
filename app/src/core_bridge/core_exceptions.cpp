/*
 * Gives the text of an exception held either by reference or as an exception_ptr.
 */
#include "core_bridge/core_exceptions.h"

#include "async/fire_and_forget.h"

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

QString errorText(const std::exception_ptr& error) { return async::describeException(error); }
