#pragma once

#include <QString>
#include <QtGlobal>

// A byte count in 1024-based units for drive and size lists ("512 B", "1.3 KB", "100 KB", "1024 TB").
QString formatBytes(qint64 bytes);

// A size, offset or length written by the formatters above, as the locale writes it: a decimal comma in
// German and French, and the French units (o, Ko, Mo, Go, To) after a no-break space. Other locales
// keep the text.
QString localizedNumbers(const QString& text, const QString& localeTag);
// The same in the interface's language.
QString localizedNumbers(const QString& text);

namespace format_detail {

// Fixed-point text with the given decimals, ties rounding away from zero, no grouping.
QString fixedDecimals(double value, int decimals);

// B below 1 KiB, KB and MB with one decimal, GB with two (sizes of clips, projects and scans).
QString formatSizeWithGigabytes(qint64 bytes);

}  // namespace format_detail
