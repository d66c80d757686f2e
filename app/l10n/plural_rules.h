#pragma once

#include <QString>
#include <QtGlobal>

namespace l10n {

enum class PluralCategory { zero, one, two, few, many, other };

// The CLDR plural category of a whole-number count in a catalogue locale ("de", "en", "fr", "zh", "zh_TW"):
// en and de give one for 1; fr gives one for 0 and 1 and many for non-zero multiples of 1,000,000; zh and
// zh_TW give other for every count. Negative counts are never "one".
PluralCategory pluralCategory(const QString& localeName, qint64 count);

}  // namespace l10n
