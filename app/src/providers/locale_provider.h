#pragma once

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QString>
#include <optional>

#include "state/notifier_provider.h"

// The user's language choice; none follows the system language. Kept across runs in "locale.txt".
class LocaleNotifier : public state::Notifier<std::optional<QLocale>> {
  public:
    QCoro::Task<void> setLocale(std::optional<QLocale> locale);

    static QString _file();
    // Reads "locale.txt"; a choice the user made meanwhile is not undone by it.
    void _load();

  protected:
    std::optional<QLocale> build() override;

  private:
    bool _choiceMade = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

extern const state::NotifierProvider<LocaleNotifier> localeProvider;

// The stored locale, or the system locale mapped onto a supported one.
QLocale resolveLocale(const std::optional<QLocale>& stored);
// The mapping of a system locale, given as a BCP 47 tag ("zh-Hant-HK", "de-AT", "pt_BR"), to en, de, fr, zh
// or zh_TW.
QLocale localeForSystem(const QString& systemTag);
QString systemLocaleTag();

QString _localeTag(const QLocale& locale);
std::optional<QLocale> _localeFromTag(const QString& tag);

// The five locales of the interface, in the shell's order.
QList<QLocale> supportedLocales();
