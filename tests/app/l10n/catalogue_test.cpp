#include <gtest/gtest.h>
#include <unicode/messagepattern.h>
#include <unicode/unistr.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QVariantList>
#include <algorithm>
#include <map>
#include <set>

#include "l10n_reflection.h"
#include "l10n_test_support.h"
#include "qt_printers.h"

using l10n_reflection::Entry;
using l10n_reflection::OneForm;
using l10n_reflection::ValueType;

namespace {

// A count that no text holds by itself, so its digits mark where the count went.
constexpr qint64 kOtherCount = 813579;

QString textMarker(const QString& name) { return QStringLiteral("\u27E8") + name + QStringLiteral("\u27E9"); }

struct Call {
    QVariantList arguments;
    std::vector<QString> markers;  // in Values order; empty where the form may leave the value out
};

// Values for one choice of forms: a selector takes 1 (its one form) or an other-form count of its own, every
// other int a distinct number. The digit 1 marks nothing, so a count of 1 is not looked for.
Call callFor(const Entry& entry, const std::set<QString>& selectorsAtOne) {
    Call call;
    qint64 next = 905002;
    std::map<QString, qint64> otherCounts;
    if (!entry.plurals.empty()) {
        for (const auto& part : entry.plurals.front().parts) {
            otherCounts.emplace(part.selector, kOtherCount + 11111 * qint64(otherCounts.size()));
        }
    }
    for (const auto& value : entry.values) {
        if (value.type == ValueType::text) {
            call.arguments << textMarker(value.name);
            call.markers.push_back(textMarker(value.name));
        } else if (selectorsAtOne.count(value.name)) {
            call.arguments << qlonglong(1);
            call.markers.push_back(QString());
        } else {
            const auto other = otherCounts.find(value.name);
            const qint64 count = other != otherCounts.end() ? other->second : next++;
            call.arguments << qlonglong(count);
            call.markers.push_back(QString::number(count));
        }
    }
    return call;
}

std::vector<std::set<QString>> formChoices(const Entry& entry) {
    std::vector<QString> selectors;
    if (!entry.plurals.empty()) {
        for (const auto& part : entry.plurals.front().parts) selectors.push_back(part.selector);
    }
    std::vector<std::set<QString>> choices;
    for (unsigned mask = 0; mask < (1u << selectors.size()); ++mask) {
        std::set<QString> atOne;
        for (size_t i = 0; i < selectors.size(); ++i) {
            if (mask & (1u << i)) atOne.insert(selectors[i]);
        }
        choices.push_back(atOne);
    }
    return choices;
}

class CatalogueTest : public ::testing::TestWithParam<QString> {};

// Every member of every locale gives a text; every form holds each value of the Values column once and
// nothing else in braces (a one form may spell its count); keys whose values keep their order do.
TEST_P(CatalogueTest, EveryMemberHoldsItsValues) {
    const QString locale = GetParam();
    const auto catalogue = l10n_reflection::create(locale);
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(catalogue->localeName(), locale);
    for (const Entry& entry : l10n_reflection::entries()) {
        for (const auto& atOne : formChoices(entry)) {
            const Call call = callFor(entry, atOne);
            const QString text = entry.call(*catalogue, call.arguments);
            SCOPED_TRACE(entry.key.toStdString() + " " + locale.toStdString() + " -> " + text.toStdString());
            EXPECT_FALSE(text.trimmed().isEmpty());
            EXPECT_FALSE(text.contains(u'{') || text.contains(u'}'));
            qsizetype previous = -1;
            for (const QString& marker : call.markers) {
                if (marker.isEmpty()) continue;
                EXPECT_EQ(text.count(marker), 1) << marker.toStdString();
                const qsizetype at = text.indexOf(marker);
                if (entry.keepValueOrder) {
                    EXPECT_GT(at, previous) << marker.toStdString() << " moved";
                }
                previous = at;
            }
        }
    }
}

// en, de and fr give plural texts a one form and an other form; zh and zh_TW only the other form, so 1 reads
// like any other count there.
TEST_P(CatalogueTest, PluralFormsPerLanguage) {
    const QString locale = GetParam();
    const bool hasOne = locale == u"en" || locale == u"de" || locale == u"fr";
    const auto catalogue = l10n_reflection::create(locale);
    int plurals = 0;
    for (const Entry& entry : l10n_reflection::entries()) {
        if (entry.oneForm == OneForm::none) {
            EXPECT_TRUE(entry.plurals.empty()) << entry.key.toStdString();
            continue;
        }
        ++plurals;
        SCOPED_TRACE(entry.key.toStdString() + " " + locale.toStdString());
        const auto forms = std::find_if(entry.plurals.begin(), entry.plurals.end(),
                                        [&](const auto& p) { return p.locale == locale; });
        ASSERT_NE(forms, entry.plurals.end());
        const QString oneSelector =
            entry.oneForm == OneForm::spellsOne ? QStringLiteral("=1") : QStringLiteral("one");
        for (const auto& part : forms->parts) {
            const QStringList expected = hasOne ? QStringList{oneSelector, QStringLiteral("other")}
                                                : QStringList{QStringLiteral("other")};
            EXPECT_EQ(part.forms, expected) << part.selector.toStdString();
        }

        if (!hasOne) {
            const Call atOne = callFor(entry, {forms->parts.front().selector});
            QString otherWithOne = entry.call(*catalogue, callFor(entry, {}).arguments);
            otherWithOne.replace(QString::number(kOtherCount), QStringLiteral("1"));
            EXPECT_EQ(entry.call(*catalogue, atOne.arguments), otherWithOne);
        }
    }
    EXPECT_EQ(plurals, 9);
}

INSTANTIATE_TEST_SUITE_P(AllLocales, CatalogueTest, ::testing::ValuesIn(l10n_test::locales()),
                         [](const auto& param) { return param.param.toStdString(); });

// The catalogue has exactly the keys of the tables, each with the values of its Values column.
TEST(Catalogue, KeysAndValuesMatchTheTables) {
    const QJsonObject& table = l10n_test::tableTexts();
    std::set<QString> seen;
    for (const Entry& entry : l10n_reflection::entries()) {
        SCOPED_TRACE(entry.key.toStdString());
        EXPECT_TRUE(seen.insert(entry.key).second) << "duplicate";
        ASSERT_TRUE(table.contains(entry.key));
        const QJsonObject row = table.value(entry.key).toObject();
        const QJsonArray values = row.value(QStringLiteral("values")).toArray();
        ASSERT_EQ(values.size(), qsizetype(entry.values.size()));
        for (qsizetype i = 0; i < values.size(); ++i) {
            const QJsonArray value = values.at(i).toArray();
            EXPECT_EQ(entry.values[i].name, value.at(0).toString());
            EXPECT_EQ(
                entry.values[i].type == ValueType::integer ? QStringLiteral("int") : QStringLiteral("String"),
                value.at(1).toString());
        }
        const QJsonObject plural = row.value(QStringLiteral("plural")).toObject();
        const QString oneForm = plural.value(QStringLiteral("oneForm")).toString();
        EXPECT_EQ(entry.oneForm, oneForm == u"spellsOne"      ? OneForm::spellsOne
                                 : oneForm == u"insertsCount" ? OneForm::insertsCount
                                                              : OneForm::none);
        EXPECT_EQ(entry.keepValueOrder, row.value(QStringLiteral("valueOrderFixed")).toBool());
    }
    EXPECT_EQ(qsizetype(seen.size()), table.size());
}

// Traditional Chinese overrides a member exactly where its text differs from the Simplified one.
TEST(Catalogue, TraditionalChineseInheritsWhatIsTheSame) {
    const auto zh = l10n_reflection::create(QStringLiteral("zh"));
    const auto zhTw = l10n_reflection::create(QStringLiteral("zh_TW"));
    int inherited = 0;
    for (const Entry& entry : l10n_reflection::entries()) {
        const Call call = callFor(entry, {});
        const bool differs = entry.call(*zh, call.arguments) != entry.call(*zhTw, call.arguments);
        EXPECT_EQ(entry.overriddenInZhTw, differs) << entry.key.toStdString();
        inherited += entry.overriddenInZhTw ? 0 : 1;
    }
    EXPECT_GT(inherited, 0);
}

void collectArgumentNames(const icu::MessagePattern& pattern, std::set<QString>& names) {
    for (int i = 0; i < pattern.countParts(); ++i) {
        const icu::MessagePattern::Part& part = pattern.getPart(i);
        if (part.getType() != UMSGPAT_PART_TYPE_ARG_NAME) continue;
        const icu::UnicodeString name = pattern.getSubstring(part);
        names.insert(QString::fromUtf16(reinterpret_cast<const char16_t*>(name.getBuffer()), name.length()));
    }
}

// The message files are ICU message syntax (apostrophes taken as plain text), naming only declared values.
TEST(Catalogue, MessageFilesParseAsIcuMessages) {
    const QJsonObject english = l10n_test::messageFile(QStringLiteral("en"));
    for (const QString& locale : l10n_test::locales()) {
        const QJsonObject messages = l10n_test::messageFile(locale);
        for (auto it = messages.begin(); it != messages.end(); ++it) {
            if (it.key().startsWith(u'@')) continue;
            SCOPED_TRACE(it.key().toStdString() + " " + locale.toStdString());
            QString text = it.value().toString();
            text.replace(u'\'', QStringLiteral("''"));
            UErrorCode status = U_ZERO_ERROR;
            UParseError parseError;
            const QByteArray utf8 = text.toUtf8();
            icu::MessagePattern pattern(icu::UnicodeString::fromUTF8(utf8.constData()), &parseError, status);
            ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status) << " at " << parseError.offset;
            std::set<QString> names;
            collectArgumentNames(pattern, names);
            const QJsonObject declared = english.value(QStringLiteral("@") + it.key())
                                             .toObject()
                                             .value(QStringLiteral("placeholders"))
                                             .toObject();
            for (const QString& name : names) EXPECT_TRUE(declared.contains(name)) << name.toStdString();
        }
    }
}

}  // namespace
