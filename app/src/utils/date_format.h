#pragma once

#include <QDateTime>
#include <QString>

// Locale-aware date texts for the five supported locales, built from CLDR skeletons and patterns.
namespace date_format {

// The locale that dates are formatted in ("en", "de", "fr", "zh", "zh_TW"); the shell keeps it in step
// with the interface language.
void setFormattingLocale(const QString& localeTag);
QString formattingLocale();

// The locale's best pattern for a skeleton such as "yMMMd" or "jm".
QString patternForSkeleton(const QString& skeleton, const QString& localeTag);

// Formats the wall-clock reading of the date-time (its date and time fields, whatever its zone).
QString formatPattern(const QDateTime& wallClock, const QString& pattern);
QString formatSkeleton(const QDateTime& wallClock, const QString& skeleton);

// "yMMMd", a blank and "jm": the abbreviated date and the hour and minute of the current locale.
QString formatDateAndTime(const QDateTime& wallClock);

}  // namespace date_format
