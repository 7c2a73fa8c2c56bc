#pragma once

#include "AuthStore.h"
#include "HttpService.h"
#include "RelayTokens.h"

#include <QStringList>

#include <functional>

namespace lb {

struct BackendSettings {
    QStringList asrProviders{QStringLiteral("qwen"), QStringLiteral("doubao")}; // served, in order of preference
    QString relayBaseUrl;       // "wss://host:port", set once the relay listens
    QString promptTemplate;     // the Flow Mode template served by /api/prompt/template
};

// The product backend's HTTP API: realtime sessions on the relay, rule-based text processing and the
// Flow Mode prompt template.
class BackendService {
public:
    static constexpr qsizetype maxSelectedTextLength = 2000;
    static constexpr qsizetype maxCommandLength = 500;
    static constexpr qsizetype maxPolishTextLength = 20000;

    using LogLine = std::function<void(const QString&)>;
    BackendService(AuthStore& auth, RelayTokens& tokens, BackendSettings settings, LogLine log);

    HttpResponse handle(const HttpRequest& request);
    void setRelayBaseUrl(const QString& url) { m_settings.relayBaseUrl = url; }

    static QString defaultPromptTemplate();

private:
    HttpResponse realtimeSession(const HttpRequest& request, const AccessClaims& claims);
    HttpResponse textProcess(const HttpRequest& request);
    HttpResponse promptTemplate(const HttpRequest& request) const;

    AuthStore& m_auth;
    RelayTokens& m_tokens;
    BackendSettings m_settings;
    LogLine m_log;
};

} // namespace lb
