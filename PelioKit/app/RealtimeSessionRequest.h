#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pelio {

// What a client asks the backend for when it wants a realtime session: sent as
// {"purpose": …, "supports": […]}.
struct RealtimeSessionRequest {
    // "classic_asr" (dictation and command through a recogniser) or "flow_mode" (the omni model).
    QString purpose;
    // The wire protocols the client speaks ("doubao-binary-v1", "qwen-realtime-v1", "qwen-omni-realtime-v1").
    QStringList supports;

    QByteArray toJson() const;

    bool operator==(const RealtimeSessionRequest&) const = default;
};

} // namespace pelio
