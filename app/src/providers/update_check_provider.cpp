/*
 * Runs the update check and keeps its result, along with the user's dismissal, in one state that
 * is copied, changed and set again.
 */
#include "providers/update_check_provider.h"

const state::NotifierProvider<UpdateCheckNotifier> updateCheckProvider(QStringLiteral("updateCheck"), [] {
    return std::make_shared<UpdateCheckNotifier>();
});

QCoro::Task<void> UpdateCheckNotifier::checkForUpdates() {
    if (state().hasChecked) co_return;
    std::optional<VersionInfo> newer;
    try {
        auto feed = _feed;
        newer = co_await feed->newerVersion();
    } catch (...) {
        newer.reset();
    }
    // Two calls may both pass the first test and wait; the one that finishes second stops here.
    if (!mounted() || state().hasChecked) co_return;
    UpdateCheckState next = state();
    next.hasChecked = true;
    next.updateAvailable = newer.has_value();
    next.latestVersion = newer;
    setState(next);
}

void UpdateCheckNotifier::dismissUpdate() {
    UpdateCheckState next = state();
    next.userDismissed = true;
    setState(next);
}
