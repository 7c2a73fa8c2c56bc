#include "RealtimeSessionResponse.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

using namespace Qt::StringLiterals;

namespace pelio {

std::optional<RealtimeSessionResponse> RealtimeSessionResponse::decode(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return fromJson(document.object());
}

std::optional<RealtimeSessionResponse> RealtimeSessionResponse::fromJson(const QJsonObject& object) {
    const QJsonValue url = object.value(u"url"_s);
    const QJsonValue expiresAt = object.value(u"expiresAt"_s);
    const QJsonValue provider = object.value(u"provider"_s);
    const QJsonValue model = object.value(u"model"_s);
    if (!url.isString() || !provider.isString() || !expiresAt.isDouble())
        return std::nullopt;
    // An integer is a number without a fractional part that fits 64 bits: toInteger() answers its default
    // for anything else, so two different defaults agree only for a true integer.
    const qint64 seconds = expiresAt.toInteger(0);
    if (seconds != expiresAt.toInteger(1))
        return std::nullopt;
    if (!model.isUndefined() && !model.isNull() && !model.isString())
        return std::nullopt;

    RealtimeSessionResponse response;
    response.url = url.toString();
    response.expiresAt = seconds;
    response.provider = provider.toString();
    if (model.isString())
        response.model = model.toString();
    return response;
}

} // namespace pelio
