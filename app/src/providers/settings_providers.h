#pragma once

#include <QCoro/QCoroTask>
#include <memory>

#include "services/diagnostics/diagnostic_logging_backend.h"
#include "state/async_value.h"
#include "state/notifier_provider.h"
#include "state/provider.h"

extern const state::Provider<std::shared_ptr<DiagnosticLoggingBackend>> diagnosticLoggingBackendProvider;

// The core's diagnostic-logging flag as last read; loading until the first read ends, an error reads as off.
class DiagnosticLoggingNotifier : public state::Notifier<state::AsyncValue<bool>> {
  public:
    // Asks the core again.
    QCoro::Task<void> reload();
    // Applies the setting, then shows what the core really holds; true when the core stored it.
    QCoro::Task<bool> setEnabled(bool enabled);

  protected:
    state::AsyncValue<bool> build() override;

  private:
    QCoro::Task<void> read(std::shared_ptr<DiagnosticLoggingBackend> backend);
    quint64 _reads = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

extern const state::NotifierProvider<DiagnosticLoggingNotifier> diagnosticLoggingEnabledProvider;

// The usage-statistics answers. Each ends by reading both flags from the core again.
namespace usage_statistics {
// From the switch: whatever the core answers, using the switch counts as answering the question.
QCoro::Task<void> changeFromSwitch(state::ProviderContainer& container, bool enabled);
// From the consent card: the answer is recorded only when the core confirmed the switch.
QCoro::Task<void> answerConsent(state::ProviderContainer& container, bool share);
}  // namespace usage_statistics
