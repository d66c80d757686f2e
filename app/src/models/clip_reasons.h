#pragma once

#include <QString>
#include <QStringList>

class AppLocalizations;

// What one of the core's reason lines says of a clip: a check that passed, a note that says something
// without saying anything failed (how it was found, or that a check has not proven it yet), or a problem
// (something failed, cannot be read, is damaged or was not proven).
enum class ReasonTone { passed, note, problem };

// The core words its reasons in English; the known ones are matched whole, anything else by its words.
ReasonTone reasonTone(const QString& reason);
bool anyProblemReason(const QStringList& reasons);

// A line that says the frames' check did not prove the clip yet (stopped, out of budget or time, or
// decoded without a proof of their content): no failure, but no proof either.
bool leavesClipUnproven(const QString& reason);
bool anyProblemOrUnprovenReason(const QStringList& reasons);

// The reason in the catalogue's language, its figures carried over; the core's own text where the catalogue
// has no entry for it.
QString localizedReason(const AppLocalizations& messages, const QString& reason);

// The highest score a clip may be shown with while one of its reasons is a problem: what the core gives a
// clip that is partial or not proven.
inline constexpr int kProblemScoreCap = 60;
