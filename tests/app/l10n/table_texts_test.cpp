#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QVariantList>
#include <map>

#include "l10n_reflection.h"
#include "l10n_test_support.h"
#include "qt_printers.h"

using l10n_reflection::Entry;
using l10n_reflection::ValueType;

namespace {

// A text value that would be rewritten if the catalogue inserted values with chained QString::arg or replaced
// placeholders after inserting.
QString trapText(const QString& name) {
    return QStringLiteral("%2 {") + name + QStringLiteral("} %1 \u00A7");
}

// Plain ints: grouping, locale digits and a lost minus sign would all show.
const qint64 kPlainCounts[] = {1234, -7, 1000000, 42};

struct Sample {
    QVariantList arguments;
    QMap<QString, QString> texts;  // placeholder name -> inserted text
};

Sample sampleFor(const Entry& entry, const std::map<QString, qint64>& selectorCounts) {
    Sample sample;
    int plain = 0;
    for (const auto& value : entry.values) {
        if (value.type == ValueType::text) {
            sample.arguments << trapText(value.name);
            sample.texts.insert(value.name, trapText(value.name));
            continue;
        }
        const auto selected = selectorCounts.find(value.name);
        const qint64 count = selected != selectorCounts.end() ? selected->second : kPlainCounts[plain++ % 4];
        sample.arguments << qlonglong(count);
        sample.texts.insert(value.name, QString::number(count));
    }
    return sample;
}

const Entry& entryFor(const QString& key) {
    static const auto byKey = [] {
        std::map<QString, const Entry*> table;
        for (const auto& entry : l10n_reflection::entries()) table.emplace(entry.key, &entry);
        return table;
    }();
    const auto found = byKey.find(key);
    if (found == byKey.end()) throw std::runtime_error("no catalogue member for " + key.toStdString());
    return *found->second;
}

// The form a table gives for a count that takes the same form in every language: 1 takes the one form where
// the language has one; every other count used here takes the other form.
QString formFor(const QJsonObject& forms, qint64 count) {
    if (count == 1 && forms.contains(QStringLiteral("one")))
        return forms.value(QStringLiteral("one")).toString();
    return forms.value(QStringLiteral("other")).toString();
}

class TableTextsTest : public ::testing::TestWithParam<QString> {};

// Every text the tables give, in every language they give it, against the catalogue's output for sample
// values. Plural texts are checked with counts whose form is the same in every language; the locale rules
// themselves, 0, -1 and French included, are covered by the plural tests.
TEST_P(TableTextsTest, CatalogueGivesTheTableText) {
    const QString locale = GetParam();
    const auto catalogue = l10n_reflection::create(locale);
    ASSERT_TRUE(catalogue);
    int checked = 0;
    const QJsonObject& keys = l10n_test::tableTexts();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        const QJsonObject row = it.value().toObject();
        const QJsonValue text = row.value(QStringLiteral("texts")).toObject().value(locale);
        if (text.isUndefined()) continue;
        const Entry& entry = entryFor(it.key());
        SCOPED_TRACE(it.key().toStdString() + " " + locale.toStdString());

        if (text.isString()) {
            const Sample sample = sampleFor(entry, {});
            EXPECT_EQ(entry.call(*catalogue, sample.arguments),
                      l10n_test::fill(text.toString(), sample.texts));
        } else if (text.toObject().contains(QStringLiteral("sequence"))) {
            const QJsonObject composite = text.toObject();
            const QJsonObject parts = composite.value(QStringLiteral("parts")).toObject();
            for (const auto& counts : {std::pair<qint64, qint64>{1, 2}, {2, 1}, {1234, 1}, {1, 1000000}}) {
                const std::map<QString, qint64> selectors = {{QStringLiteral("clipCount"), counts.first},
                                                             {QStringLiteral("cameraCount"), counts.second}};
                const Sample sample = sampleFor(entry, selectors);
                QString expected;
                for (const auto& piece : composite.value(QStringLiteral("sequence")).toArray()) {
                    const QString name = piece.toString();
                    if (parts.contains(name)) {
                        const QJsonObject part = parts.value(name).toObject();
                        const qint64 count = selectors.at(part.value(QStringLiteral("selector")).toString());
                        expected += l10n_test::fill(formFor(part, count), sample.texts);
                    } else {
                        expected += l10n_test::fill(name, sample.texts);
                    }
                }
                EXPECT_EQ(entry.call(*catalogue, sample.arguments), expected)
                    << counts.first << "/" << counts.second;
            }
        } else {
            const QString selector =
                row.value(QStringLiteral("plural")).toObject().value(QStringLiteral("selector")).toString();
            for (qint64 count : {1, 2, 1234, 1000000}) {
                const Sample sample = sampleFor(entry, {{selector, count}});
                EXPECT_EQ(entry.call(*catalogue, sample.arguments),
                          l10n_test::fill(formFor(text.toObject(), count), sample.texts))
                    << "count " << count;
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(AllLocales, TableTextsTest, ::testing::ValuesIn(l10n_test::locales()),
                         [](const auto& param) { return param.param.toStdString(); });

// Where the tables give the Traditional text equal to the Simplified one, Traditional Chinese inherits it.
TEST(TableTexts, TraditionalChineseOverridesOnlyWhereTheTablesDiffer) {
    const QJsonObject& keys = l10n_test::tableTexts();
    int shared = 0;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        const QJsonObject texts = it.value().toObject().value(QStringLiteral("texts")).toObject();
        if (!texts.contains(QStringLiteral("zh")) || !texts.contains(QStringLiteral("zh_TW"))) continue;
        const bool same = texts.value(QStringLiteral("zh")) == texts.value(QStringLiteral("zh_TW"));
        EXPECT_EQ(entryFor(it.key()).overriddenInZhTw, !same) << it.key().toStdString();
        shared += same ? 1 : 0;
    }
    EXPECT_GE(shared, 20);
}

}  // namespace
