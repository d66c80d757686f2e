#pragma once

#include "app_localizations.h"

namespace testing_support {

// The English catalogue, for checks against the texts users read.
inline const AppLocalizations& english() {
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    return AppLocalizations::of();
}

}  // namespace testing_support
