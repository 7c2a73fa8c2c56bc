/*
 * Builds the application's error values: each case stores an optional message plus a UTF-8 copy
 * for what(), and description() turns them into user text via the string tables. describeError
 * extends this to any captured exception.
 */
#include "PelioError.h"

#include "Localization.h"

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// The key prefix (with its trailing blank) of the cases whose localised text takes the message.
std::optional<QString> keyPrefix(PelioError::Case kind) {
    // Only these five cases are localised with their message; every other case reaches the default
    // branch.
    switch (kind) {
    case PelioError::Case::audioSetupFailed:
        return u"error.audioSetup "_s;
    case PelioError::Case::asrFailed:
        return u"error.asrFailed "_s;
    case PelioError::Case::llmFailed:
        return u"error.llmFailed "_s;
    case PelioError::Case::configMissing:
        return u"error.configMissing "_s;
    case PelioError::Case::permissionDenied:
        return u"error.permissionDenied "_s;
    default:
        return std::nullopt;
    }
}
} // namespace

// m_what is kept as a member because what() returns a pointer into it, valid as long as the error
// lives.
PelioError::PelioError(Case kind, std::optional<QString> message) : m_case(kind), m_message(std::move(message)) {
    if (m_message)
        m_what = m_message->toUtf8();
    else
        m_what = kind == Case::noTextSelected ? "error.noTextSelected" : "error.networkUnavailable";
}

QString PelioError::description() const { return description(Localization::shared()); }

QString PelioError::description(const Localization& localization) const {
    if (auto prefix = keyPrefix(m_case)) {
        // Without a table entry the key itself is formatted: the prefix followed by the message.
        return localization.text(*prefix + u"%@"_s, std::nullopt, {m_message.value_or(QString())});
    }
    switch (m_case) {
    case Case::noTextSelected:
        return localization.text(u"error.noTextSelected"_s);
    case Case::networkUnavailable:
        return localization.text(u"error.networkUnavailable"_s);
    default:
        return m_message.value_or(QString());
    }
}

QString describeError(const std::exception_ptr& error) {
    if (!error)
        return QString();
    // PelioError is caught before std::exception because it derives from it and would otherwise
    // lose its localised description.
    try {
        std::rethrow_exception(error);
    } catch (const PelioError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"Unknown error"_s;
    }
}

} // namespace pelio
