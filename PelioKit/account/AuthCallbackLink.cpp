#include "AuthCallbackLink.h"

#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// Links are form-encoded: "+" stands for a space.
QString decoded(QString encoded) {
    encoded.replace(u'+', u' ');
    return QUrl::fromPercentEncoding(encoded.toUtf8());
}

QString item(const QUrlQuery& query, const QString& name) {
    return decoded(query.queryItemValue(name, QUrl::FullyEncoded));
}
} // namespace

AuthCallbackLink::Content AuthCallbackLink::parse(const QUrl& link) {
    const QUrlQuery query(link.query(QUrl::FullyEncoded));
    const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded));

    for (const QUrlQuery* part : {&query, &fragment}) {
        if (part->hasQueryItem(u"error"_s) || part->hasQueryItem(u"error_description"_s) ||
            part->hasQueryItem(u"error_code"_s)) {
            QString description = item(*part, u"error_description"_s);
            if (description.isEmpty())
                description = item(*part, u"error"_s);
            if (description.isEmpty())
                description = u"Sign-in failed"_s;
            return Error{description, item(*part, u"error_code"_s)};
        }
    }

    if (const QString code = item(query, u"code"_s); !code.isEmpty())
        return Code{code};

    if (fragment.hasQueryItem(u"access_token"_s)) {
        QJsonObject tokens;
        for (const auto& [encodedName, encodedValue] : fragment.queryItems(QUrl::FullyEncoded)) {
            const QString name = decoded(encodedName);
            const QString value = decoded(encodedValue);
            if (name == u"expires_in"_s || name == u"expires_at"_s) {
                bool ok = false;
                const double number = value.toDouble(&ok);
                if (ok)
                    tokens.insert(name, number);
            } else {
                tokens.insert(name, value);
            }
        }
        return Tokens{tokens};
    }
    return Nothing{};
}

} // namespace pelio
