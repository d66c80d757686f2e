#include "licenses/application_notices.h"

#include <QFile>

QList<LicenseEntry> applicationNotices() {
    QFile asset(QString::fromLatin1(kApplicationNoticesAsset));
    QString text;
    if (asset.open(QIODevice::ReadOnly)) text = QString::fromUtf8(asset.readAll());
    return {LicenseEntry{
        {QStringLiteral("Velmora (application)"), QStringLiteral("Qt 6"), QStringLiteral("QCoro"),
         QStringLiteral("ICU"), QStringLiteral("libcurl"), QStringLiteral("libsecret")},
        text}};
}
