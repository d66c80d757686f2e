#pragma once

#include <QUrl>

namespace links {

// Only https addresses with a host leave the application: a feed or a page cannot send the user
// to a plain-http, file or script address.
bool isHttpsAddress(const QUrl& address);

// The maker's web site, its support page and where the version feed is published.
QUrl siteAddress();
QUrl supportPage();
QUrl versionFeed();

}  // namespace links
