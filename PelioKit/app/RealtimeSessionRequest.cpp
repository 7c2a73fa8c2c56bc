/*
 * Serialises a session request into compact JSON, for example
 * {"purpose":"flow_mode","supports":["qwen-omni-realtime-v1"]}.
 */
#include "RealtimeSessionRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace pelio {

QByteArray RealtimeSessionRequest::toJson() const {
    const QJsonObject object{{u"purpose"_s, purpose}, {u"supports"_s, QJsonArray::fromStringList(supports)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace pelio
