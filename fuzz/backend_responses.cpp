// Feeds one body to every reader of the backend's HTTP answers. Readers may reject a body (nothing, or a
// PelioError); they must never crash, hang or read out of bounds.
#include "app/PelioError.h"
#include "app/RealtimeSessionResponse.h"
#include "backend/LLMResponse.h"
#include "providers/RealtimeSessionURL.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace Qt::StringLiterals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    if (const auto session = pelio::RealtimeSessionResponse::decode(body)) {
        (void)pelio::sessionTokenTail(session->url);
        (void)pelio::sessionURLQueryValue(session->url, u"t"_s);
        for (const QString& path : {u"/ws/asr/doubao"_s, u"/ws/asr/qwen"_s, u"/ws/omni"_s}) {
            try {
                (void)pelio::validateSession(*session, session->provider, path);
            } catch (const pelio::PelioError&) {
            }
        }
    }

    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        try {
            (void)pelio::readLLMResponse(document.object());
        } catch (const pelio::PelioError&) {
        }
    }

    // The body as a session URL on its own.
    (void)pelio::sessionTokenTail(QString::fromUtf8(body));
    return 0;
}
