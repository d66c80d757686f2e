#pragma once

class QPushButton;

// A button that shows that the work it started is still running: disabled, with a spinner in place of
// its icon, until the work ends.
namespace busy_button {

void setBusy(QPushButton* button, bool busy);
bool isBusy(const QPushButton* button);

}  // namespace busy_button
