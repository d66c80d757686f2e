#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace l10n_test {

inline const QStringList& locales() {
    static const QStringList all = {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"),
                                    QStringLiteral("zh"), QStringLiteral("zh_TW")};
    return all;
}

inline QJsonObject readJsonObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        throw std::runtime_error("bad JSON in " + path.toStdString() + ": " +
                                 error.errorString().toStdString());
    }
    return doc.object();
}

// The keys with their Values column and every text the message tables give, as transcribed in the fixture.
inline const QJsonObject& tableTexts() {
    static const QJsonObject texts = readJsonObject(QStringLiteral(L10N_FIXTURE_DIR "/table_texts.json"));
    return texts;
}

inline QJsonObject messageFile(const QString& locale) {
    return readJsonObject(QStringLiteral(L10N_MESSAGES_DIR "/app_") + locale + QStringLiteral(".json"));
}

// Replaces every {name} of a table text by its value in one pass, so an inserted value is never rescanned.
inline QString fill(const QString& text, const QMap<QString, QString>& values) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z][A-Za-z0-9]*)\\}"));
    QString out;
    qsizetype last = 0;
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        out += text.mid(last, match.capturedStart() - last);
        const QString name = match.captured(1);
        if (!values.contains(name)) throw std::runtime_error("no sample value for " + name.toStdString());
        out += values.value(name);
        last = match.capturedEnd();
    }
    return out + text.mid(last);
}

}  // namespace l10n_test
