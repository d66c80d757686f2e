#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <memory>
#include <optional>

#include "models/tesla_token.h"
#include "state/provider_container.h"
#include "widgets/common/icons.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QTimer;
class QVBoxLayout;

struct TeslaLoginDialogResult {
    bool loggedIn = false;
};

// Starts a Tesla sign-in, shows that it runs, why it failed or how long it stays valid. Later gives
// false, Done or a sign-in true; Escape or a click beside it gives no result and leaves a running
// sign-in running.
class TeslaLoginPromptDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kWidth = 540;
    static constexpr int kMaxBodyHeight = 560;

    explicit TeslaLoginPromptDialog(std::optional<int> encryptedCount = std::nullopt,
                                    QWidget* parent = nullptr);
    // A dialog destroyed with its window still answers whoever waits for it.
    ~TeslaLoginPromptDialog() override;

    // Shows the dialog and waits until it closes.
    static QCoro::Task<std::optional<TeslaLoginDialogResult>> show(QWidget* context,
                                                                   std::optional<int> encryptedCount = {});

    const std::optional<TeslaLoginDialogResult>& result() const { return _result; }
    QLabel* titleLabel() const { return _title; }

  signals:
    void resolved(std::optional<TeslaLoginDialogResult> result);

  protected:
    void done(int code) override;

  private:
    void render(const TeslaAuthState& state);
    void setHeader(IconKind icon, const QColor& color, const QString& title);
    QLabel* addParagraph(QVBoxLayout* body, const QString& text, bool strong = false);
    QPushButton* buildSignedInBody(QVBoxLayout* body, const TeslaAuthState& state);
    QPushButton* buildWorkingBody(QVBoxLayout* body, const TeslaAuthState& state);
    QLabel* addErrorBox(QVBoxLayout* body, const QString& text);
    QPushButton* buildSignInBody(QVBoxLayout* body, QHBoxLayout* buttons, const TeslaAuthState& state);
    void pop(bool loggedIn);
    QCoro::Task<void> _login();
    bool tokenInMemory() const;

    std::optional<int> _encryptedCount;
    std::optional<TeslaLoginDialogResult> _result;
    bool _resolved = false;
    // Set by the waiting prompt's Cancel until the next sign-in starts.
    bool _cancelledHere = false;
    QLabel* _icon;
    QLabel* _title;
    QWidget* _body = nullptr;
    QVBoxLayout* _bodyHolder;
    class QScrollArea* _scroll;
    state::ProviderSubscription _subscription;
    state::ProviderSubscription _storageSubscription;
};

// The sidebar's account chip: signed in, a menu with Open and Log out; signed out, a sign-in button.
class TeslaLoginStatusChip : public QPushButton {
    Q_OBJECT
  public:
    explicit TeslaLoginStatusChip(QWidget* parent = nullptr);

    QMenu* signedInMenu() const { return _menu; }
    QTimer* expiryTimer() const { return _expiryTimer; }
    void _openDialog();

  private:
    void render();

    QMenu* _menu;
    QTimer* _expiryTimer;
    bool _signedIn = false;
    state::ProviderSubscription _subscription;
};

// "Authenticated with Tesla" while signed in, else the section's name.
class TeslaSidebarTitle : public QWidget {
    Q_OBJECT
  public:
    explicit TeslaSidebarTitle(QWidget* parent = nullptr);
    QString text() const;

  private:
    QLabel* _label;
    state::ProviderSubscription _subscription;
};
