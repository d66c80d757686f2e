#pragma once

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTranslator>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "models/recovered_clip.h"
#include "state/provider_container.h"

class MainWindow;

// The root view: builds the application shell (window, theme, language) and runs the
// start-up checks once after the first frame.
class QuintrelApp : public QObject {
    Q_OBJECT
  public:
    QuintrelApp();
    ~QuintrelApp() override;

    MainWindow* window() const { return _window; }
    // True once the window has been exposed and painted; the start-up checks begin after that frame.
    bool firstFramePainted() const { return _firstFramePainted; }
    void show();

    QLocale currentLocale() const { return _locale; }
    Brightness currentBrightness() const { return _brightness; }
    // Applies the theme of a brightness; the system's setting calls this when it changes.
    void applyBrightness(Brightness brightness, bool animate);

    static QString appTitle(const QLocale& locale);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void initState();
    void runPostFrameStep();
    void applyLocale(const QLocale& locale);
    static QCoro::Task<void> _checkForUpdates(QPointer<QuintrelApp> self);
    static QCoro::Task<void> _checkLegacyApp(QPointer<QuintrelApp> self);

    state::ProviderContainer& _container;
    std::shared_ptr<async::Clock> _clock;
    MainWindow* _window = nullptr;
    QPointer<MainWindow> _navigator;
    state::ProviderSubscription _localeSubscription;
    std::unique_ptr<QTranslator> _toolkitTranslator;
    QLocale _locale;
    Brightness _brightness = Brightness::light;
    bool _postFrameRegistered = false;
    bool _firstFramePainted = false;
};
