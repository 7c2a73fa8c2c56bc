/*
 * Sorts a link handed back by the browser after sign-in into one of the Content alternatives.
 * parse first checks the link's shape with isCallback and caps the combined encoded length of
 * query and fragment. It then reads each part once, with readItems, into a fixed table of known
 * names. An error in either part wins, then a query code, then fragment tokens assembled into a
 * JSON object shaped like a token endpoint's answer; anything else is Nothing. A known name
 * appearing twice in one part makes the whole link Nothing.
 */
#include "AuthCallbackLink.h"

#include <array>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {

// The names a callback link may carry; everything else in it is skipped unread.
enum Item { code, error, errorDescription, errorCode, accessToken, refreshToken, tokenType, expiresIn, expiresAt,
            // itemCount comes last so it equals the number of names and sizes both arrays;
            // itemNames must keep the enum's order, because slots are indexed by Item.
            itemCount };
constexpr std::array<QLatin1StringView, itemCount> itemNames{
    QLatin1StringView("code"),          QLatin1StringView("error"),         QLatin1StringView("error_description"),
    QLatin1StringView("error_code"),    QLatin1StringView("access_token"),  QLatin1StringView("refresh_token"),
    QLatin1StringView("token_type"),    QLatin1StringView("expires_in"),    QLatin1StringView("expires_at")};

// The known items of one form-encoded part (query or fragment), read in one pass over it.
struct Items {
    // An empty optional means the name never appeared; an engaged empty string means it appeared
    // with no value or with nothing after "=".
    std::array<std::optional<QString>, itemCount> values;
    // Set on a second occurrence of a known name; the first value is kept, but parse then rejects
    // the link.
    bool repeated = false;

    bool has(Item item) const { return values[item].has_value(); }
    QString value(Item item) const { return values[item].value_or(QString()); }
};

// Form-encoded: "+" stands for a space.
QString decoded(QStringView encoded) {
    // "+" is replaced before percent decoding so an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    QByteArray bytes = encoded.toUtf8();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

Items readItems(QStringView part) {
    Items items;
    qsizetype start = 0;
    // `<=` lets the segment after the last '&' be read: "a=1&b" gives "a=1", then "b" (start 4,
    // end 5), then start 6 ends the loop; an empty part yields one empty pair that matches no
    // name.
    while (start <= part.size()) {
        qsizetype end = part.indexOf(u'&', start);
        if (end < 0)
            end = part.size();
        const QStringView pair = part.sliced(start, end - start);
        const qsizetype equals = pair.indexOf(u'=');
        // Without "=" the whole pair is the name, so a bare "error" still counts as present with
        // an empty value.
        const QStringView encodedName = equals < 0 ? pair : pair.first(equals);
        // Names are compared as sent: the ones we read are plain ASCII.
        for (std::size_t item = 0; item < itemCount; ++item) {
            // The still-encoded name is compared, so a percent-encoded spelling of a known name
            // does not match.
            if (encodedName != itemNames[item])
                continue;
            if (items.values[item])
                items.repeated = true;
            else
                items.values[item] = equals < 0 ? QString() : decoded(pair.sliced(equals + 1));
            break;
        }
        start = end + 1;
    }
    return items;
}

QString shortened(QString text) {
    // With the limit of 200, a 250-character text becomes its first 199 characters plus the
    // ellipsis, 200 in all; a text of exactly 200 is kept whole.
    if (text.size() > AuthCallbackLink::maximumErrorTextLength)
        text = text.left(AuthCallbackLink::maximumErrorTextLength - 1) + u'…';
    return text;
}

// A whole number of seconds, as a link carries it; anything else is left out.
std::optional<double> seconds(const QString& text) {
    bool ok = false;
    // ok is false for an empty string (an absent item), a fraction or anything out of range, so
    // those expiry items are dropped.
    const qlonglong value = text.toLongLong(&ok);
    // Beyond ±2^53 a JSON number would no longer hold it exactly (and no expiry is that far off).
    constexpr qlonglong limit = qlonglong(1) << 53;
    if (!ok || value > limit || value < -limit)
        return std::nullopt;
    return static_cast<double>(value);
}

} // namespace

bool AuthCallbackLink::isCallback(const QUrl& link, const QString& scheme) {
    // The scheme is compared without case, the host exactly; port -1 means the link names no port.
    return link.isValid() && link.scheme().compare(scheme, Qt::CaseInsensitive) == 0 &&
           link.host() == u"auth-callback"_s && link.userInfo().isEmpty() && link.port() == -1 &&
           (link.path().isEmpty() || link.path() == u"/"_s);
}

AuthCallbackLink::Content AuthCallbackLink::parse(const QUrl& link, const QString& scheme) {
    if (!isCallback(link, scheme))
        return Foreign{};
    const QString query = link.query(QUrl::FullyEncoded);
    const QString fragment = link.fragment(QUrl::FullyEncoded);
    // Measured on the encoded forms, so an oversized link is refused before any splitting or
    // decoding.
    if (query.size() + fragment.size() > maximumLength)
        return Nothing{};
    const Items fromQuery = readItems(query);
    const Items fromFragment = readItems(fragment);
    if (fromQuery.repeated || fromFragment.repeated)
        return Nothing{};

    // The query is checked first, so when both parts carry an error the query's is reported; the
    // description falls back from error_description to error to a fixed text, while the code may
    // stay empty.
    for (const Items* part : {&fromQuery, &fromFragment}) {
        if (part->has(error) || part->has(errorDescription) || part->has(errorCode)) {
            QString description = part->value(errorDescription);
            if (description.isEmpty())
                description = part->value(error);
            if (description.isEmpty())
                description = u"Sign-in failed"_s;
            return Error{shortened(description), shortened(part->value(errorCode))};
        }
    }

    // An empty code counts as absent, and a code in the fragment is never read.
    if (const QString value = fromQuery.value(code); !value.isEmpty())
        return Code{value};

    // Only present string items are copied; an expiry item is added only when seconds accepts it.
    if (fromFragment.has(accessToken)) {
        QJsonObject tokens;
        for (Item item : {accessToken, refreshToken, tokenType}) {
            if (fromFragment.has(item))
                tokens.insert(itemNames[item], fromFragment.value(item));
        }
        for (Item item : {expiresIn, expiresAt}) {
            if (const auto number = seconds(fromFragment.value(item)))
                tokens.insert(itemNames[item], *number);
        }
        return Tokens{tokens};
    }
    return Nothing{};
}

} // namespace pelio
