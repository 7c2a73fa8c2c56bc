#pragma once

#include "app/AppConfiguration.h"
#include "core/Cancellation.h"

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSettings>
#include <QString>

#include <chrono>
#include <optional>

namespace pelio {

class AccessTokenSource;
namespace core {
class Clock;
}

// The Flow Mode writing template from the backend, kept in the user's preferences with its validator,
// revalidated at most once a day with a conditional request, and left alone for an hour after the backend
// says there is none (404). Nothing waits for it: a Flow Mode session uses whatever is stored.
// Lives on the main thread.
class PromptTemplateCache : public QObject {
    Q_OBJECT
public:
    inline static const QString cacheKey = QStringLiteral("omni_prompt_template");
    inline static const QString etagKey = QStringLiteral("omni_prompt_template_etag");
    inline static const QString versionKey = QStringLiteral("omni_prompt_template_version");
    inline static const QString fetchedAtKey = QStringLiteral("omni_prompt_template_fetched_at");
    inline static const QString failedStatusCodeKey =
        QStringLiteral("omni_prompt_template_failed_status_code");
    inline static const QString failedAtKey = QStringLiteral("omni_prompt_template_failed_at");
    static constexpr double maxTTL = 86400;
    static constexpr double terminalFailureCooldown = 3600;
    static constexpr std::chrono::milliseconds requestTimeout{15000};

    // `tokens` may be null (nobody signed in); `store` and `clock` must outlive the cache.
    PromptTemplateCache(QSettings& store, AccessTokenSource* tokens, core::Clock& clock,
                        AppConfiguration configuration = AppConfiguration(), QObject* parent = nullptr);

    // Fetches the template when it is missing or older than a day (and no 404 came within the hour), or
    // always when `force`. Reports nothing: every outcome is a log line and the stored values. Throws only
    // CancellationError, when `token` is cancelled.
    QCoro::Task<void> prefetch(bool force, core::CancellationToken token = {});

    // The stored template, if any.
    std::optional<QString> cachedTemplate() const;

    // Whether an unforced prefetch would send a request now.
    bool shouldFetch() const;

private:
    void recordFailure(int status);
    void clearFailure();
    double storedSeconds(const QString& key) const;

    QSettings& m_store;
    AccessTokenSource* m_tokens;
    core::Clock& m_clock;
    AppConfiguration m_configuration;
    QNetworkAccessManager m_session;
};

} // namespace pelio
