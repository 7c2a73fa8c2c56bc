#pragma once

#include "AuthManager.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace pelio {

// What the sign-in window shows and does: provider buttons, the e-mail form, status and error messages,
// and the one call of `onSignedIn` once the user is in.
class SignInViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showEmailForm READ showEmailForm WRITE setShowEmailForm NOTIFY changed)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessageText NOTIFY changed)
    Q_PROPERTY(bool magicLinkSent READ magicLinkSent NOTIFY changed)
    Q_PROPERTY(QString sendButtonTitle READ sendButtonTitle NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
public:
    SignInViewModel(AuthManager& auth, std::function<void()> onSignedIn, QObject* parent = nullptr);

    bool showEmailForm() const { return m_showEmailForm; }
    void setShowEmailForm(bool value);
    QString email() const { return m_email; }
    void setEmail(const QString& value);
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<QString>& statusMessage() const { return m_statusMessage; }
    QString errorMessageText() const { return m_errorMessage.value_or(QString()); }
    QString statusMessageText() const { return m_statusMessage.value_or(QString()); }
    bool magicLinkSent() const { return m_magicLinkSent; }
    // "Send Sign-In Link", or "Resend Sign-In Link" once a link has been sent.
    QString sendButtonTitle() const;
    bool isLoading() const;

    // The window appeared.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void continueWithGoogle();
    Q_INVOKABLE void continueWithApple();
    Q_INVOKABLE void sendMagicLink();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> runProviderSignIn(SignInProvider provider);
    QCoro::Task<void> runSendMagicLink();
    void checkCompletion();
    void clearMessages();

    AuthManager& m_auth;
    std::function<void()> m_onSignedIn;
    bool m_showEmailForm = false;
    QString m_email;
    std::optional<QString> m_errorMessage;
    bool m_magicLinkSent = false;
    std::optional<QString> m_statusMessage;
    bool m_hasTriggeredSignedIn = false;
};

} // namespace pelio
