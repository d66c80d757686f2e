/*
 * Formats Qt date-times with ICU. formatSkeleton turns a skeleton into the current locale's
 * pattern through patternForSkeleton, and formatPattern renders that pattern with a cached
 * formatter. The locale tag and the caches are shared by all callers and have no lock, so the
 * functions are meant to be called from one thread at a time.
 */
#include "utils/date_format.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <map>
#include <memory>

namespace date_format {

namespace {

QString& currentLocale() {
    static QString tag = QStringLiteral("en");
    return tag;
}

// Both string types hold UTF-16, so the length in code units carries over unchanged, and the ICU
// string copies the text.
icu::UnicodeString toIcu(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()),
                              static_cast<int32_t>(text.size()));
}

QString fromIcu(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

icu::Locale icuLocale(const QString& tag) {
    if (tag == QLatin1String("zh_TW")) return icu::Locale("zh", "TW");
    return icu::Locale(tag.toLatin1().constData());
}

// The cache owns the generator, so callers must not delete it. A failed creation is stored as null
// and not tried again.
icu::DateTimePatternGenerator* generatorFor(const QString& tag) {
    static std::map<QString, std::unique_ptr<icu::DateTimePatternGenerator>> cache;
    auto it = cache.find(tag);
    if (it != cache.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale(tag), status));
    if (U_FAILURE(status)) generator.reset();
    return cache.emplace(tag, std::move(generator)).first->second.get();
}

// Keyed by locale as well as pattern, because the same pattern gives other month names in another
// language. As above, a failure is remembered as null.
icu::SimpleDateFormat* formatterFor(const QString& pattern, const QString& tag) {
    static std::map<std::pair<QString, QString>, std::unique_ptr<icu::SimpleDateFormat>> cache;
    const auto key = std::make_pair(tag, pattern);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second.get();
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), icuLocale(tag), status);
    if (U_FAILURE(status)) {
        formatter.reset();
    } else {
        // The value handed in is a wall-clock reading, so it is shown in UTC unchanged.
        formatter->setTimeZone(*icu::TimeZone::getGMT());
    }
    return cache.emplace(key, std::move(formatter)).first->second.get();
}

}  // namespace

void setFormattingLocale(const QString& localeTag) {
    // No cache needs clearing here, since the tag is part of their keys.
    currentLocale() = localeTag.isEmpty() ? QStringLiteral("en") : localeTag;
}

QString formattingLocale() { return currentLocale(); }

QString patternForSkeleton(const QString& skeleton, const QString& localeTag) {
    // Finding the best pattern costs far more than formatting with it; lists format thousands of times.
    static std::map<std::pair<QString, QString>, QString> cache;
    const auto key = std::make_pair(localeTag, skeleton);
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
    auto* generator = generatorFor(localeTag);
    // Falls back to the skeleton without storing it in this cache.
    if (!generator) return skeleton;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
    // A skeleton is itself a usable pattern, though a plain one: "yMMMd" would print 7 May 2024 as
    // "2024May7" in English.
    return cache.emplace(key, U_FAILURE(status) ? skeleton : fromIcu(pattern)).first->second;
}

QString formatPattern(const QDateTime& wallClock, const QString& pattern) {
    // An invalid date-time gives an empty text.
    if (!wallClock.isValid()) return {};
    auto* formatter = formatterFor(pattern, currentLocale());
    if (!formatter) return {};
    // Relabels the fields as UTC instead of converting them: 14:30 in Berlin becomes 14:30 UTC,
    // which the GMT formatter prints as 14:30 again, with no shift for zone or summer time.
    const QDateTime fields(wallClock.date(), wallClock.time(), Qt::UTC);
    icu::UnicodeString out;
    formatter->format(static_cast<UDate>(fields.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

QString formatSkeleton(const QDateTime& wallClock, const QString& skeleton) {
    return formatPattern(wallClock, patternForSkeleton(skeleton, currentLocale()));
}

QString formatDateAndTime(const QDateTime& wallClock) {
    return formatSkeleton(wallClock, QStringLiteral("yMMMd")) + QLatin1Char(' ') +
           formatSkeleton(wallClock, QStringLiteral("jm"));
}

}  // namespace date_format
