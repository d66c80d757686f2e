#pragma once

#include <QString>
#include <QStringView>
#include <stdexcept>

// A locale as the catalogue reads it: a language code, an optional script code and an optional country code,
// taken as given. Nothing is filled in from likely-subtag data, so "zh_Hant" stays without a country.
// Deprecated language and country codes are read as their preferred values ("iw" as "he", "BU" as "MM");
// every other code is kept as it is, letter case included.
class AppLocale {
  public:
    AppLocale() = default;
    explicit AppLocale(QString languageCode, QString scriptCode = {}, QString countryCode = {});

    // Subtags separated by '_' or '-' ("zh_TW", "zh-Hant-TW", "en_US"): the first is the language, a later
    // four-letter subtag the script and a later two-letter or three-digit subtag the country; others are
    // ignored.
    static AppLocale fromTag(QStringView tag);

    const QString& languageCode() const { return _languageCode; }
    const QString& scriptCode() const { return _scriptCode; }
    const QString& countryCode() const { return _countryCode; }

    // The subtags present, joined by '_': "zh_Hant_TW", "en".
    QString toString() const;

    friend bool operator==(const AppLocale&, const AppLocale&) = default;

  private:
    QString _languageCode;
    QString _scriptCode;
    QString _countryCode;
};

// Raised by the catalogue lookup for a language that has no catalogue.
class UnsupportedLocaleError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};
