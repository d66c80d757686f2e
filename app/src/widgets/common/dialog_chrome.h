#pragma once

class QDialog;

// Gives the application's window dialogs the look of its in-window dialogs: no system frame, rounded
// corners, and the window behind them dimmed while they are open.
namespace dialog_chrome {

// Called by a dialog's constructor; the toolkit's own dialogs (file pickers, message boxes) keep theirs.
void adopt(QDialog* dialog);
bool applies(const QDialog* dialog);
void install();

}  // namespace dialog_chrome
