#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QStandardPaths>
#include <QTest>
#include <memory>
#include <utility>
#include <vector>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "providers/clock_provider.h"
#include "state/provider_scope.h"
#include "task_runner.h"

namespace testing_support {

// A shown window to open dialogs over, in English, with a fake clock in the provider scope; the
// dialogs left open are deleted before the window.
class DialogHostFixture : public ::testing::Test {
  protected:
    explicit DialogHostFixture(
        std::shared_ptr<async::FakeClock> fakeClock = std::make_shared<async::FakeClock>())
        : clock(std::move(fakeClock)) {}

    void SetUp() override {
        QStandardPaths::setTestModeEnabled(true);
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
            clockProvider.overrideWithValue(std::static_pointer_cast<async::Clock>(clock))});
        host = std::make_unique<QWidget>();
        host->resize(1280, 800);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w)) w->deleteLater();
        drainEvents();
        host.reset();
        drainEvents();
        scope.reset();
    }

    std::shared_ptr<async::FakeClock> clock;
    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<QWidget> host;
};

}  // namespace testing_support
