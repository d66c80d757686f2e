#include "plural_rules.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace l10n {

namespace {

using RulesTable = std::map<QString, std::unique_ptr<const icu::PluralRules>>;

// Built once for the five catalogue locales and never changed afterwards, so lookups need no lock.
const RulesTable& rulesTable() {
    static const RulesTable table = [] {
        RulesTable rules;
        for (const char* name : {"de", "en", "fr", "zh", "zh_TW"}) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::PluralRules> forLocale(
                icu::PluralRules::forLocale(icu::Locale(name), status));
            if (U_FAILURE(status) || !forLocale) {
                throw std::runtime_error(std::string("no ICU plural rules for ") + name + ": " +
                                         u_errorName(status));
            }
            rules.emplace(QString::fromLatin1(name), std::move(forLocale));
        }
        return rules;
    }();
    return table;
}

PluralCategory fromKeyword(const icu::UnicodeString& keyword) {
    if (keyword == UNICODE_STRING_SIMPLE("zero")) return PluralCategory::zero;
    if (keyword == UNICODE_STRING_SIMPLE("one")) return PluralCategory::one;
    if (keyword == UNICODE_STRING_SIMPLE("two")) return PluralCategory::two;
    if (keyword == UNICODE_STRING_SIMPLE("few")) return PluralCategory::few;
    if (keyword == UNICODE_STRING_SIMPLE("many")) return PluralCategory::many;
    return PluralCategory::other;
}

}  // namespace

PluralCategory pluralCategory(const QString& localeName, qint64 count) {
    const auto& table = rulesTable();
    const auto found = table.find(localeName);
    if (found == table.end()) {
        throw std::logic_error("no plural rules for catalogue locale " + localeName.toStdString());
    }
    const PluralCategory category = fromKeyword(found->second->select(static_cast<double>(count)));
    // CLDR rules read the absolute value, so ICU files -1 under "one"; here only 1 (and 0 in French) is
    // "one", and -1 reads like any other count.
    if (count < 0 && category == PluralCategory::one) return PluralCategory::other;
    return category;
}

}  // namespace l10n
