/*
 * Checks and reads realtime session URLs. They are parsed in strict mode and their query items are
 * read fully decoded. validateSession stops at the first failed check, in order provider, URL
 * shape, then token items, and throws asrFailed.
 */
#include "RealtimeSessionURL.h"

#include "app/PelioError.h"

#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QUrl parsed(const QString& url) {
    // In strict mode a malformed URL parses as invalid instead of being corrected, and both the
    // query lookup and validateSession reject an invalid URL.
    return QUrl(url, QUrl::StrictMode);
}

std::optional<QString> queryValue(const QUrl& url, const QString& name) {
    if (!url.isValid() || !url.hasQuery())
        return std::nullopt;
    const QUrlQuery query(url);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    // The first item with a matching key wins; later duplicates are ignored.
    for (const auto& [key, value] : items) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}
} // namespace

QUrl validateSession(const RealtimeSessionResponse& session, const QString& expectedProvider,
                     const QString& expectedPath) {
    if (session.provider != expectedProvider)
        throw PelioError::asrFailed(u"Unexpected realtime provider"_s);

    const QUrl url = parsed(session.url);
    // QUrl lower-cases the scheme, so the exact spelling is checked on the text itself.
    if (!url.isValid() || !session.url.startsWith(u"wss:"_s) || url.scheme() != u"wss"_s ||
        url.host().isEmpty() || url.path(QUrl::FullyDecoded) != expectedPath)
        throw PelioError::asrFailed(u"Invalid realtime session URL"_s);

    const auto token = queryValue(url, u"token"_s);
    const auto t = queryValue(url, u"t"_s);
    if (!token || token->isEmpty() || !t || t->isEmpty())
        throw PelioError::asrFailed(u"Invalid realtime session token"_s);
    return url;
}

std::optional<QString> sessionURLQueryValue(const QString& url, const QString& name) {
    return queryValue(parsed(url), name);
}

QString sessionTokenTail(const QString& url) {
    const auto token = sessionURLQueryValue(url, u"token"_s);
    if (!token || token->isEmpty())
        return u"-"_s;
    // For the token "abcdefgh" this gives "cdefgh"; a token of four characters is returned whole.
    return token->right(6);
}

} // namespace pelio
