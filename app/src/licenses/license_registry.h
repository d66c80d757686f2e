#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

struct LicenseEntry {
    QStringList packages;
    QString text;
};

// The notices that the open-source notices page lists. Sources are evaluated only when the page asks.
class LicenseRegistry {
  public:
    using Source = std::function<QList<LicenseEntry>()>;

    static void addLicense(Source source);
    static QList<LicenseEntry> collect();
    static int sourceCount();
    static void reset();
};
