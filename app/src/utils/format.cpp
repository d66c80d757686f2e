/*
 * Writes byte counts as text and adapts finished text to a locale. The two size writers share
 * fixedDecimals and produce a decimal point and English units whatever the language.
 * localizedNumbers rewrites such text afterwards, so it belongs at the point of display.
 */
#include "utils/format.h"

#include <QRegularExpression>
#include <cmath>

#include "app_localizations.h"

namespace format_detail {

// Rounds the magnitude and puts the sign back, so with no decimals 2.5 becomes 3 and -2.5 becomes
// -3.
QString fixedDecimals(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double magnitude = std::floor(std::fabs(value) * scale + 0.5) / scale;
    const double rounded = value < 0 ? -magnitude : magnitude;
    // Replaces a negative zero: -0.04 with one decimal prints "0.0", not "-0.0".
    return QString::number(rounded == 0 ? 0.0 : rounded, 'f', decimals);
}

QString formatSizeWithGigabytes(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = 1024 * 1024;
    constexpr qint64 gib = 1024LL * 1024 * 1024;
    if (bytes < kib) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < mib) return fixedDecimals(static_cast<double>(bytes) / kib, 1) + QStringLiteral(" KB");
    if (bytes >= gib) return fixedDecimals(static_cast<double>(bytes) / gib, 2) + QStringLiteral(" GB");
    return fixedDecimals(static_cast<double>(bytes) / mib, 1) + QStringLiteral(" MB");
}

}  // namespace format_detail

QString formatBytes(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    // Chosen before rounding: 1536 bytes give "1.5 KB" and 153600 give "150 KB", but 99.96 KB
    // still counts as below 100 and prints "100.0 KB".
    const int decimals = value < 100.0 ? 1 : 0;
    return format_detail::fixedDecimals(value, decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString localizedNumbers(const QString& text, const QString& localeTag) {
    const bool german = localeTag == QLatin1String("de");
    const bool french = localeTag == QLatin1String("fr");
    if (!german && !french) return text;
    // Needs a digit on both sides, so a full stop ending a sentence stays.
    static const QRegularExpression point(QStringLiteral("(\\d)\\.(\\d)"));
    QString out = text;
    out.replace(point, QStringLiteral("\\1,\\2"));
    if (french) {
        // The word boundary keeps "5 Bytes" from matching as "5 B".
        static const QRegularExpression unit(QStringLiteral("(\\d) (B|KB|MB|GB|TB)\\b"));
        QString converted;
        qsizetype from = 0;
        for (auto it = unit.globalMatch(out); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            QString u = m.captured(2);
            u = u == QLatin1String("B") ? QStringLiteral("o") : u.left(1) + QLatin1Char('o');
            // Copies the text since the previous match, then the digit, the no-break space and the
            // new unit, so "1,5 KB" ends in "Ko".
            converted += out.mid(from, m.capturedStart() - from) + m.captured(1) + QChar(0x00A0) + u;
            from = m.capturedEnd();
        }
        // Adds the rest after the last match, which is the whole text if nothing matched.
        out = converted + out.mid(from);
    }
    return out;
}

QString localizedNumbers(const QString& text) {
    return localizedNumbers(text, AppLocalizations::of().localeName());
}
