/*
 * Chooses the message catalogue for a locale and keeps the current one for the whole process.
 * setCurrentLocale gets a catalogue from lookupAppLocalizations, files it under its locale name in
 * a shared holder and points the holder at it, and of() returns what the holder points at. A
 * locale must therefore be set before of() is first called. The holder has no lock, so setting and
 * reading must not overlap across threads.
 */
#include <map>
#include <stdexcept>

#include "app_localizations.h"
#include "app_localizations_languages.h"

namespace {

struct CurrentCatalogue {
    // Every catalogue made current stays alive, so references handed out by of() never dangle.
    std::map<QString, std::unique_ptr<const AppLocalizations>> loaded;
    // Points into loaded; null until a locale has been set successfully.
    const AppLocalizations* current = nullptr;
};

CurrentCatalogue& currentCatalogue() {
    static CurrentCatalogue holder;
    return holder;
}

}  // namespace

AppLocalizations::AppLocalizations(QString localeName) : _localeName(std::move(localeName)) {}

AppLocalizations::~AppLocalizations() = default;

const AppLocalizations& AppLocalizations::of() {
    const AppLocalizations* current = currentCatalogue().current;
    if (!current) throw std::logic_error("AppLocalizations::of called before a locale was set");
    return *current;
}

void AppLocalizations::setCurrentLocale(const AppLocale& locale) {
    // Done before the holder is touched: an unsupported language throws here and the previous
    // catalogue stays current.
    std::unique_ptr<AppLocalizations> catalogue = lookupAppLocalizations(locale);
    auto& holder = currentCatalogue();
    auto& slot = holder.loaded[catalogue->localeName()];
    // A locale set earlier keeps its first catalogue and the new one is dropped, because replacing
    // it would destroy an object callers may still refer to. Setting en, de, en ends on the first
    // en object.
    if (!slot) slot = std::move(catalogue);
    holder.current = slot.get();
}

void AppLocalizations::setCurrentLocale(const QString& localeTag) {
    setCurrentLocale(AppLocale::fromTag(localeTag));
}

// Goes by language alone, as the lookup does apart from TW: "de_AT" is supported and gets the de
// catalogue.
bool AppLocalizations::isSupported(const AppLocale& locale) {
    const QString& language = locale.languageCode();
    return language == u"de" || language == u"en" || language == u"fr" || language == u"zh";
}

const QList<AppLocale>& AppLocalizations::supportedLocales() {
    static const QList<AppLocale> locales = {
        AppLocale(QStringLiteral("de")),
        AppLocale(QStringLiteral("en")),
        AppLocale(QStringLiteral("fr")),
        AppLocale(QStringLiteral("zh")),
        AppLocale(QStringLiteral("zh"), QString(), QStringLiteral("TW")),
    };
    return locales;
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale) {
    const QString& language = locale.languageCode();
    // Must come before the plain zh test, which would match as well. The script plays no part, so
    // "zh_Hant" without a country gets the zh catalogue.
    if (language == u"zh" && locale.countryCode() == u"TW") {
        return std::make_unique<AppLocalizationsZhTw>(QStringLiteral("zh_TW"));
    }
    if (language == u"de") return std::make_unique<AppLocalizationsDe>(QStringLiteral("de"));
    if (language == u"en") return std::make_unique<AppLocalizationsEn>(QStringLiteral("en"));
    if (language == u"fr") return std::make_unique<AppLocalizationsFr>(QStringLiteral("fr"));
    if (language == u"zh") return std::make_unique<AppLocalizationsZh>(QStringLiteral("zh"));
    const QString message = QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
                            locale.toString() +
                            QStringLiteral(
                                "\". The application only asks for de, en, fr, zh and zh_TW, so this "
                                "is a fault in the application: please report it together with the "
                                "language setting that was in use.");
    throw UnsupportedLocaleError(message.toStdString());
}
