/*
 * Splits the bundled notices document into one license entry per library. applicationNotices reads
 * the asset and passes its text to splitNoticeSections, which first records the position of each
 * title and then cuts the text between neighbouring positions. The order of the result follows the
 * package list, not the document.
 */
#include "licenses/application_notices.h"

#include <QFile>
#include <QRegularExpression>

QList<LicenseEntry> splitNoticeSections(const QString& text, const QString& leadPackage,
                                        const QStringList& packages) {
    // A section starts with its title between two rules of "=" and runs to the next such title.
    static const QRegularExpression banner(QStringLiteral("^={20,}\\n([^\\n]+)\\n={20,}\\n"),
                                           QRegularExpression::MultilineOption);
    QString normalized = text;
    // The pattern matches bare line feeds only, and the positions below refer to this normalized
    // text.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QList<std::pair<QString, qsizetype>> titles;
    auto it = banner.globalMatch(normalized);
    while (it.hasNext()) {
        const auto match = it.next();
        // The position is that of the upper rule, so a section includes its own title.
        titles.append({match.captured(1).trimmed(), match.capturedStart()});
    }
    const qsizetype firstTitle = titles.isEmpty() ? normalized.size() : titles.first().second;
    QList<LicenseEntry> entries;
    entries.append({{leadPackage}, normalized.left(firstTitle).trimmed()});
    for (const QString& package : packages) {
        QString section;
        for (int i = 0; i < titles.size(); ++i) {
            const QString& title = titles[i].first;
            // The space keeps longer names apart: "Qt 6" accepts "Qt 6 Base" but not "Qt 65". The
            // first matching title wins.
            if (title != package && !title.startsWith(package + QLatin1Char(' '))) continue;
            const qsizetype end = i + 1 < titles.size() ? titles[i + 1].second : normalized.size();
            section = normalized.mid(titles[i].second, end - titles[i].second).trimmed();
            break;
        }
        // A package the document does not set apart keeps the whole document rather than nothing.
        entries.append({{package}, section.isEmpty() ? normalized : section});
    }
    return entries;
}

QList<LicenseEntry> applicationNotices() {
    QFile asset(QString::fromLatin1(kApplicationNoticesAsset));
    QString text;
    // If the asset cannot be opened, the entries are still listed, with empty text.
    if (asset.open(QIODevice::ReadOnly)) text = QString::fromUtf8(asset.readAll());
    return splitNoticeSections(text, QStringLiteral("Velmora (application)"),
                               {QStringLiteral("Qt 6"), QStringLiteral("QCoro"), QStringLiteral("ICU"),
                                QStringLiteral("libcurl"), QStringLiteral("libsecret")});
}
