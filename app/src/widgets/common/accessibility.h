#pragma once

#include <QAccessible>
#include <QWidget>

namespace accessibility {

// Gives the application's own composite widgets the roles a screen reader expects; safe to call again.
void install();

// The role that install() reports for widgets marked with setRole().
void setRole(QWidget* widget, QAccessible::Role role);

}  // namespace accessibility
