#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace pelio {

// A failure of the hosted auth/database service, or of getting an answer from it. `status` is the HTTP
// status (0: no answer at all) and `errorCode` the service's own code for the refusal ("error_code", or
// the OAuth "error" of older versions), empty when the answer had none.
class HostedServiceError : public std::exception {
public:
    enum class Kind {
        // No usable answer: no connection, a time-out, a 5xx, or anything that is not the service's own
        // answer (a captive portal's redirect or page, a proxy's refusal).
        noAnswer,
        // The service answered and said no.
        refused,
        // Nothing is stored to ask about (no session, no pending sign-in).
        nothingStored,
    };

    HostedServiceError(QString message, Kind kind, int status = 0, QString errorCode = {})
        : m_message(std::move(message)), m_kind(kind), m_status(status), m_errorCode(std::move(errorCode)),
          m_what(m_message.toUtf8()) {}

    const QString& message() const { return m_message; }
    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    const QString& errorCode() const { return m_errorCode; }
    const char* what() const noexcept override { return m_what.constData(); }

    // The service refused the refresh token itself: the session is over. Only a 400, 401 or 403 that names
    // a token error does that; every other failure leaves the session as it is, to be tried again.
    bool rejectsSession() const {
        if (m_kind != Kind::refused || (m_status != 400 && m_status != 401 && m_status != 403))
            return false;
        for (const char* code : {"invalid_grant", "refresh_token_not_found", "refresh_token_already_used",
                                 "session_not_found", "session_expired", "user_not_found", "user_banned"}) {
            if (m_errorCode == QLatin1StringView(code))
                return true;
        }
        return false;
    }

private:
    QString m_message;
    Kind m_kind;
    int m_status;
    QString m_errorCode;
    QByteArray m_what;
};

} // namespace pelio
