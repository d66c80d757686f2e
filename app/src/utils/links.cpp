/*
 * Checks addresses before they are opened and derives the support page and version feed from the
 * site address, so changing that one moves both.
 */
#include "utils/links.h"

namespace links {

bool isHttpsAddress(const QUrl& address) {
    return address.isValid() && address.scheme() == QLatin1String("https") && !address.host().isEmpty();
}

QUrl siteAddress() { return QUrl(QStringLiteral("https://velmora.app/")); }

QUrl supportPage() { return siteAddress().resolved(QUrl(QStringLiteral("support.html"))); }

QUrl versionFeed() { return siteAddress().resolved(QUrl(QStringLiteral("version.json"))); }

}  // namespace links
