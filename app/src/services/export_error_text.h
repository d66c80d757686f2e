#pragma once

#include <QString>

class AppLocalizations;

// The user's message for a core error code; any text it does not know comes back unchanged.
QString exportErrorText(const AppLocalizations& messages, const QString& text, qint64 savedCount = 0);
