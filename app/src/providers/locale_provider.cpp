/*
 * Keeps the interface language choice in a small text file and maps language tags to locales. The
 * notifier starts with no choice and queues a read of the file; setting a locale publishes it
 * first and then writes or removes the file. A flag raised by an explicit choice makes it win over
 * a read that comes later. While there is no choice, the system's first interface language is
 * mapped onto a supported locale.
 */
#include "providers/locale_provider.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include "services/application/app_paths.h"

const state::NotifierProvider<LocaleNotifier> localeProvider(QStringLiteral("locale"), [] {
    return std::make_shared<LocaleNotifier>();
});

namespace {

QLocale traditionalChinese() {
    return QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan);
}

}  // namespace

// Taiwan is handled first because cutting its name at the underscore would leave "zh", which reads
// back as Simplified Chinese. For other locales the region is dropped: de_AT becomes "de".
QString _localeTag(const QLocale& locale) {
    if (locale.language() == QLocale::Chinese && locale.territory() == QLocale::Taiwan)
        return QStringLiteral("zh_TW");
    const QString name = locale.name();
    return name.section(QLatin1Char('_'), 0, 0);
}

// Takes "zh-TW" and "zh_TW" alike, but otherwise matches exactly and by case: "de_AT" or "DE"
// gives no locale.
std::optional<QLocale> _localeFromTag(const QString& tag) {
    QString normalized = tag;
    normalized.replace(QLatin1Char('-'), QLatin1Char('_'));
    if (normalized == QLatin1String("zh_TW")) return traditionalChinese();
    if (normalized == QLatin1String("en")) return QLocale(QLocale::English);
    if (normalized == QLatin1String("zh"))
        return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
    if (normalized == QLatin1String("de")) return QLocale(QLocale::German);
    if (normalized == QLatin1String("fr")) return QLocale(QLocale::French);
    return std::nullopt;
}

QList<QLocale> supportedLocales() {
    // Each tag here must be one that _localeFromTag knows, since the result is dereferenced
    // unchecked.
    return {*_localeFromTag(QStringLiteral("de")), *_localeFromTag(QStringLiteral("en")),
            *_localeFromTag(QStringLiteral("fr")), *_localeFromTag(QStringLiteral("zh")),
            traditionalChinese()};
}

// "zh_Hant_HK.UTF-8" loses its encoding and splits into zh, Hant and HK, which gives Traditional
// Chinese. "zh-HK" has no script and gives Simplified; "pt_BR" falls through to English.
QLocale localeForSystem(const QString& systemTag) {
    // Only what the tag says counts: a script implied by the region (zh-HK) is not a script.
    QString tag = systemTag.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
    tag.replace(QLatin1Char('_'), QLatin1Char('-'));
    const QStringList parts = tag.split(QLatin1Char('-'), Qt::SkipEmptyParts);
    const QString language = parts.value(0).toLower();
    QString script;
    QString country;
    for (int i = 1; i < parts.size(); ++i) {
        const QString& part = parts[i];
        // A four-character part is a script only before the country. In "de-DE-1996" the last part
        // comes after DE and is ignored.
        if (part.size() == 4 && script.isEmpty() && country.isEmpty()) {
            script = part;
        } else if ((part.size() == 2 || part.size() == 3) && country.isEmpty()) {
            country = part;
        }
    }
    if (language == QLatin1String("zh")) {
        // The region is tested before the script, so "zh-Hans-TW" is Traditional as well.
        if (country.toUpper() == QLatin1String("TW")) return traditionalChinese();
        if (script.toLower() == QLatin1String("hant")) return traditionalChinese();
        return *_localeFromTag(QStringLiteral("zh"));
    }
    if (language == QLatin1String("de")) return *_localeFromTag(QStringLiteral("de"));
    if (language == QLatin1String("fr")) return *_localeFromTag(QStringLiteral("fr"));
    return *_localeFromTag(QStringLiteral("en"));
}

QString systemLocaleTag() {
    const QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? QLocale::system().name() : languages.first();
}

QLocale resolveLocale(const std::optional<QLocale>& stored) {
    if (stored) return *stored;
    return localeForSystem(systemLocaleTag());
}

QString LocaleNotifier::_file() {
    return QDir(app_paths::applicationSupportDirectory()).filePath(QStringLiteral("locale.txt"));
}

std::optional<QLocale> LocaleNotifier::build() {
    // The stored choice is read after the current frame, which is built in the system language.
    std::weak_ptr<bool> alive = _alive;
    // Queued so that the state is set only after build has returned; the weak pointer covers a
    // notifier destroyed before the call runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
            if (!alive.expired() && mounted()) _load();
        },
        Qt::QueuedConnection);
    return std::nullopt;
}

void LocaleNotifier::_load() {
    if (_choiceMade) return;
    QFile file(_file());
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
    const QString tag = QString::fromUtf8(file.readAll()).trimmed();
    const auto locale = _localeFromTag(tag);
    if (locale && !_choiceMade) setState(locale);
}

QCoro::Task<void> LocaleNotifier::setLocale(std::optional<QLocale> locale) {
    // Raised before anything else, so a read still in the queue returns without touching the new
    // choice.
    _choiceMade = true;
    setState(locale);
    const QString path = _file();
    if (!locale) {
        // A missing file is the stored form of "follow the system".
        if (QFile::exists(path)) QFile::remove(path);
        co_return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The old file is replaced only on commit, so an interrupted write leaves the earlier choice
    // readable.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) co_return;
    file.write(_localeTag(*locale).toUtf8());
    file.commit();
}
