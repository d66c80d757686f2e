#include "app_locale.h"

#include <QHash>
#include <QStringList>

namespace {

// Deprecated language subtags of the IANA language subtag registry and their preferred values.
const QHash<QString, QString>& deprecatedLanguages() {
    static const QHash<QString, QString> table = {
        {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"},
        {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"},
        {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"},
        {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"},
        {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"},
        {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"}, {"kxe", "tvd"},
        {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
        {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"},
        {"oun", "vaj"}, {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"},
        {"pry", "prt"}, {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"},
        {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"},
        {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"}, {"xia", "acn"}, {"xkh", "waw"},
        {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
    };
    return table;
}

// Deprecated region subtags and their preferred values.
const QHash<QString, QString>& deprecatedCountries() {
    static const QHash<QString, QString> table = {
        {"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"}, {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"},
    };
    return table;
}

bool isAsciiLetters(QStringView text) {
    for (QChar c : text) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    }
    return true;
}

bool isAsciiDigits(QStringView text) {
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

}  // namespace

AppLocale::AppLocale(QString languageCode, QString scriptCode, QString countryCode)
    : _languageCode(deprecatedLanguages().value(languageCode, languageCode)),
      _scriptCode(std::move(scriptCode)),
      _countryCode(deprecatedCountries().value(countryCode, countryCode)) {}

AppLocale AppLocale::fromTag(QStringView tag) {
    QString language;
    QString script;
    QString country;
    const QStringList subtags = tag.toString().replace(u'-', u'_').split(u'_');
    for (qsizetype i = 0; i < subtags.size(); ++i) {
        const QString& subtag = subtags.at(i);
        if (i == 0) {
            language = subtag;
        } else if (script.isEmpty() && country.isEmpty() && subtag.size() == 4 && isAsciiLetters(subtag)) {
            script = subtag;
        } else if (country.isEmpty() && ((subtag.size() == 2 && isAsciiLetters(subtag)) ||
                                         (subtag.size() == 3 && isAsciiDigits(subtag)))) {
            country = subtag;
        }
    }
    return AppLocale(language, script, country);
}

QString AppLocale::toString() const {
    QString text = _languageCode;
    if (!_scriptCode.isEmpty()) text += u'_' + _scriptCode;
    if (!_countryCode.isEmpty()) text += u'_' + _countryCode;
    return text;
}
