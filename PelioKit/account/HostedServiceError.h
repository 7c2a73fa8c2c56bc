#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace pelio {

// A failure of the hosted auth/database service. `unreachable` separates "could not talk to the service"
// (no network, time-out, a 5xx answer) from "the service said no" (an invalid or revoked token, a refused
// request): only the latter may end a stored session.
class HostedServiceError : public std::exception {
public:
    HostedServiceError(QString message, bool unreachable, int status = 0)
        : m_message(std::move(message)), m_unreachable(unreachable), m_status(status), m_what(m_message.toUtf8()) {}

    const QString& message() const { return m_message; }
    bool isUnreachable() const { return m_unreachable; }
    int status() const { return m_status; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    bool m_unreachable;
    int m_status;
    QByteArray m_what;
};

} // namespace pelio
