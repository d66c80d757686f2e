#pragma once

class QColor;
class QDialog;

// Gives the application's window dialogs the look of its in-window dialogs: no system frame, rounded
// corners, and the window behind them dimmed while they are open.
namespace dialog_chrome {

// Called by a dialog's constructor; the toolkit's own dialogs (file pickers, message boxes) keep theirs.
void adopt(QDialog* dialog);
bool applies(const QDialog* dialog);
void install();
// The dim colour laid over the window behind an open dialog.
QColor backdropColor();
// Centres a shown dialog over the window behind it again, after it changed its size.
void recentre(QDialog* dialog);

}  // namespace dialog_chrome
