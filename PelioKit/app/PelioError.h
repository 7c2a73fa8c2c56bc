#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace pelio {

class Localization;

// The one error type the application's own code throws. Seven cases carry an English message, three carry
// nothing. Cancellation is never a PelioError (see core::CancellationError).
class PelioError : public std::exception {
public:
    enum class Case {
        audioSetupFailed,
        asrFailed,
        llmFailed,
        configMissing,
        permissionDenied,
        networkError,
        apiError,
        inputTooLong,
        noTextSelected,
        networkUnavailable,
    };

    static PelioError audioSetupFailed(QString message) { return {Case::audioSetupFailed, std::move(message)}; }
    static PelioError asrFailed(QString message) { return {Case::asrFailed, std::move(message)}; }
    static PelioError llmFailed(QString message) { return {Case::llmFailed, std::move(message)}; }
    static PelioError configMissing(QString message) { return {Case::configMissing, std::move(message)}; }
    static PelioError permissionDenied(QString message) { return {Case::permissionDenied, std::move(message)}; }
    static PelioError networkError(QString message) { return {Case::networkError, std::move(message)}; }
    static PelioError apiError(QString message) { return {Case::apiError, std::move(message)}; }
    static PelioError inputTooLong(QString message) { return {Case::inputTooLong, std::move(message)}; }
    static PelioError noTextSelected() { return PelioError(Case::noTextSelected, std::nullopt); }
    static PelioError networkUnavailable() { return PelioError(Case::networkUnavailable, std::nullopt); }

    Case kind() const { return m_case; }
    // The message of the seven cases that carry one.
    const std::optional<QString>& message() const { return m_message; }

    // The text a user sees, in the current locale: the five setup-type cases are looked up under their key
    // prefix + "%@" with the message as argument (prefix + message when the tables lack the key); network,
    // API and too-long errors show their message as it is; the two without a message have a key of their own.
    QString description() const;
    QString description(const Localization& localization) const;

    // UTF-8 of the message (or of the case's key), for diagnostics of code that only sees std::exception.
    const char* what() const noexcept override { return m_what.constData(); }

    bool operator==(const PelioError& other) const { return m_case == other.m_case && m_message == other.m_message; }

private:
    PelioError(Case kind, std::optional<QString> message);

    Case m_case;
    std::optional<QString> m_message;
    QByteArray m_what;
};

// The localised description of any failure: a PelioError's description, else the exception's own text.
QString describeError(const std::exception_ptr& error);

} // namespace pelio
