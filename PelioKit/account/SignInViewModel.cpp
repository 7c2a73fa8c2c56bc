/*
 * Drives the sign-in window. Provider buttons and the e-mail form start coroutines on AuthManager
 * and turn their failures into one error message, while AuthManager's signals decide when the user
 * is in. checkCompletion runs on appearance and on every authentication or loading change, and
 * calls onSignedIn at most once, only after loading has finished.
 */
#include "SignInViewModel.h"

#include "AuthManager.h"
#include "app/Localization.h"
#include "app/PelioError.h"
#include "core/Cancellation.h"

#include <QPointer>

using namespace Qt::StringLiterals;

namespace pelio {

SignInViewModel::SignInViewModel(AuthManager& auth, std::function<void()> onSignedIn, QObject* parent)
    : QObject(parent), m_auth(auth), m_onSignedIn(std::move(onSignedIn)) {
    connect(&m_auth, &AuthManager::isAuthenticatedChanged, this, &SignInViewModel::checkCompletion);
    // Loading state is also a property of this model, so its change must reach the window as well
    // as the completion check.
    connect(&m_auth, &AuthManager::isLoadingChanged, this, [this] {
        checkCompletion();
        Q_EMIT changed();
    });
}

void SignInViewModel::setShowEmailForm(bool value) {
    m_showEmailForm = value;
    Q_EMIT changed();
}

void SignInViewModel::setEmail(const QString& value) {
    m_email = value;
    Q_EMIT changed();
}

QString SignInViewModel::sendButtonTitle() const {
    return m_magicLinkSent ? u"Resend Sign-In Link"_s : u"Send Sign-In Link"_s;
}

bool SignInViewModel::isLoading() const { return m_auth.isLoading(); }

void SignInViewModel::appeared() { checkCompletion(); }

void SignInViewModel::checkCompletion() {
    // Waiting for loading to end keeps onSignedIn from firing in the middle of a sign-in that is
    // still being set up; the flag makes a second signal harmless.
    if (m_auth.isAuthenticated() && !m_auth.isLoading() && !m_hasTriggeredSignedIn) {
        m_hasTriggeredSignedIn = true;
        if (m_onSignedIn)
            m_onSignedIn();
    }
}

void SignInViewModel::clearMessages() {
    m_errorMessage.reset();
    m_statusMessage.reset();
    Q_EMIT changed();
}

void SignInViewModel::continueWithGoogle() { runProviderSignIn(SignInProvider::google); }

void SignInViewModel::continueWithApple() { runProviderSignIn(SignInProvider::apple); }

QCoro::Task<void> SignInViewModel::runProviderSignIn(SignInProvider which) {
    // The window may destroy this model while the browser sign-in is awaited; the guard keeps the
    // code after the await from touching a dead object.
    QPointer<SignInViewModel> self(this);
    // Old messages are cleared before waiting so a stale error is not shown next to a new attempt.
    clearMessages();
    // Google always shows its account chooser.
    QList<QPair<QString, QString>> query;
    if (which == SignInProvider::google)
        query.append({u"prompt"_s, u"select_account"_s});
    std::exception_ptr failure;
    try {
        co_await m_auth.signInWithOAuth(which, query);
    } catch (const core::CancellationError&) {
        // The wait for the browser ran out: nothing to show.
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancelled wait leaves failure empty, so nothing is shown for it.
    if (self && failure) {
        m_errorMessage = describeError(failure);
        Q_EMIT changed();
    }
}

void SignInViewModel::sendMagicLink() { runSendMagicLink(); }

QCoro::Task<void> SignInViewModel::runSendMagicLink() {
    QPointer<SignInViewModel> self(this);
    clearMessages();
    // Surrounding spaces pasted with the address are dropped before it is sent.
    const QString address = m_email.trimmed();
    std::exception_ptr failure;
    try {
        co_await m_auth.sendMagicLink(address);
    } catch (...) {
        failure = std::current_exception();
    }
    // Unlike the provider path, the sent-state and status message are only set while the model
    // still exists.
    if (!self)
        co_return;
    if (failure) {
        m_errorMessage = describeError(failure);
    } else {
        // Once set, this stays true, so the button keeps reading "Resend Sign-In Link" for later
        // sends.
        m_magicLinkSent = true;
        m_statusMessage = localized(u"auth.magicLinkSent"_s);
    }
    Q_EMIT changed();
}

} // namespace pelio
