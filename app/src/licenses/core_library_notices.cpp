/*
 * Reads the bundled notices into a single entry, whose text stays empty if opening fails.
 */
#include "licenses/core_library_notices.h"

#include <QFile>

QList<LicenseEntry> coreLibraryNotices() {
    QFile asset(QString::fromLatin1(kCoreNoticesAsset));
    QString text;
    if (asset.open(QIODevice::ReadOnly)) text = QString::fromUtf8(asset.readAll());
    return {LicenseEntry{{QStringLiteral("Velmora (native core)")}, text}};
}
