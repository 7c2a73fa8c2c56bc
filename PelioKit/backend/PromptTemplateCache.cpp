/*
 * Keeps the polish prompt template in a settings store and refreshes it from the backend with
 * conditional GETs on its own uncached network session. prefetch first asks shouldFetch, which
 * skips while a stored template is younger than maxTTL or while a recent 404 is within its
 * cooldown. A 304 only renews the fetch time, other non-200 statuses record the failure and drop
 * the validator, and a valid 200 stores the template, its ETag and version. Network failures and
 * malformed bodies are logged and change nothing stored; cachedTemplate reads the store directly.
 */
#include "PromptTemplateCache.h"

#include "AccessTokenSource.h"
#include "HttpExchange.h"
#include "core/Clock.h"
#include "core/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkRequest>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace pelio {

PromptTemplateCache::PromptTemplateCache(QSettings& store, AccessTokenSource* tokens, core::Clock& clock,
                                         AppConfiguration configuration, QObject* parent)
    : QObject(parent), m_store(store), m_tokens(tokens), m_clock(clock),
      m_configuration(std::move(configuration)), m_session(this) {
    // Its own session, with no cache: only the stored validator decides what is revalidated.
    m_session.setCache(nullptr);
}

// Any stored value counts, including an empty string.
std::optional<QString> PromptTemplateCache::cachedTemplate() const {
    const QVariant value = m_store.value(cacheKey);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

// A missing or non-numeric value reads as 0, which the callers treat as never happened.
double PromptTemplateCache::storedSeconds(const QString& key) const {
    bool ok = false;
    const double value = m_store.value(key).toDouble(&ok);
    return ok ? value : 0;
}

bool PromptTemplateCache::shouldFetch() const {
    const double now = m_clock.secondsSinceEpoch();
    if (cachedTemplate()) {
        const double fetchedAt = storedSeconds(fetchedAtKey);
        // With now at 1000 and fetchedAt at 400 the age is 600, so the fetch is skipped only when
        // maxTTL is at least 600; a fetch time of 0 always fetches.
        if (fetchedAt > 0 && now - fetchedAt <= maxTTL)
            return false;
    }
    const double failedAt = storedSeconds(failedAtKey);
    // Only a 404 delays the next attempt; other failure statuses fetch again at once. The
    // comparison is strict, so at exactly the cooldown a fetch is made.
    if (m_store.value(failedStatusCodeKey).toInt() == 404 && failedAt > 0 &&
        now - failedAt < terminalFailureCooldown) {
        core::logLine(u"[PromptTemplateCache] Skipping fetch after recent 404"_s);
        return false;
    }
    return true;
}

void PromptTemplateCache::recordFailure(int status) {
    m_store.setValue(failedStatusCodeKey, status);
    m_store.setValue(failedAtKey, m_clock.secondsSinceEpoch());
}

void PromptTemplateCache::clearFailure() {
    m_store.remove(failedStatusCodeKey);
    m_store.remove(failedAtKey);
}

QCoro::Task<void> PromptTemplateCache::prefetch(bool force, core::CancellationToken token) {
    token.throwIfCancelled();
    const QString base = m_configuration.backendBaseURL();
    // Without a configured backend, nothing is fetched and nothing stored changes.
    if (base.isEmpty())
        co_return;
    // `force` bypasses both the freshness check and the 404 cooldown.
    if (!force && !shouldFetch())
        co_return;
    const QUrl url(base + u"/api/prompt/template?task=polish"_s, QUrl::StrictMode);
    // A base that yields an invalid or relative URL ends the prefetch silently, with no failure
    // recorded.
    if (!url.isValid() || url.isRelative())
        co_return;

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(requestTimeout.count()));
    disableCaching(request);
    if (m_tokens) {
        const std::optional<QString> accessToken = co_await m_tokens->currentAccessToken();
        // Cancellation is checked again because it may have happened while the access token was
        // being read.
        token.throwIfCancelled();
        // Without a token the request is sent with no Authorization header.
        if (accessToken)
            request.setRawHeader("Authorization", "Bearer " + accessToken->toUtf8());
    }
    const QVariant validator = m_store.value(etagKey);
    if (validator.isValid())
        request.setRawHeader("If-None-Match", validator.toString().toUtf8());

    const HttpOutcome outcome = co_await performExchange(m_session, request, "GET", {}, token);
    if (outcome.failure) {
        core::logLine(u"[PromptTemplateCache] Fetch error: "_s + *outcome.failure);
        co_return;
    }
    // A reply with no HTTP status is ignored, with neither a failure nor a fetch time recorded.
    if (!outcome.status)
        co_return;

    const int status = *outcome.status;
    if (status == 304) {
        m_store.setValue(fetchedAtKey, m_clock.secondsSinceEpoch());
        // A 304 also ends any recorded failure, such as a 404 cooldown.
        clearFailure();
        core::logLine(u"[PromptTemplateCache] Template unchanged (304)"_s);
        co_return;
    }
    if (status != 200) {
        core::logLine(u"[PromptTemplateCache] Fetch failed: "_s + QString::number(status));
        recordFailure(status);
        // The next fetch is unconditional; the template and its fetch time stay.
        m_store.remove(etagKey);
        co_return;
    }

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(outcome.body, &error);
    const QJsonObject object = document.object();
    // document.object() is empty for a non-object document, so the explicit isObject check is what
    // rejects a top-level array.
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !object.value(u"template"_s).isString()) {
        core::logLine(u"[PromptTemplateCache] Invalid response format"_s);
        co_return;
    }
    m_store.setValue(cacheKey, object.value(u"template"_s).toString());
    // A response without a string "etag" or "version" keeps the previously stored value rather
    // than removing it.
    if (const QJsonValue etag = object.value(u"etag"_s); etag.isString())
        m_store.setValue(etagKey, etag.toString());
    std::optional<QString> version;
    if (const QJsonValue value = object.value(u"version"_s); value.isString()) {
        version = value.toString();
        m_store.setValue(versionKey, *version);
    }
    // The fetch time is set last, after the template, so the freshness check never counts a fetch
    // whose template was not stored.
    m_store.setValue(fetchedAtKey, m_clock.secondsSinceEpoch());
    clearFailure();
    core::logLine(u"[PromptTemplateCache] Template updated (v"_s + version.value_or(u"?"_s) + u")"_s);
}

} // namespace pelio
