#pragma once

#include "app/InfoDictionary.h"
#include "core/Clock.h"
#include "core/TaskHandle.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace pelio {

namespace platform {
class BrowserOpener;
}

// Checks for a newer release of the application, on the user's request, in the update feed at the
// address the Info dictionary names ("PelioUpdateFeedURL"; empty: no feed, and no check is possible).
// A newer release is announced and its web page opened in the browser; nothing is ever downloaded or run
// by the application. The outcome is kept for the menu and the settings page to show; this object shows
// no window of its own. Lives on the main thread.
class UpdaterManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
    Q_PROPERTY(CheckState lastCheckState READ lastCheckState NOTIFY lastCheckResultChanged)
    Q_PROPERTY(QString lastCheckMessage READ lastCheckMessage NOTIFY lastCheckResultChanged)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY lastCheckResultChanged)
public:
    enum class CheckState {
        notChecked,      // no check has run yet
        checking,        // a check is under way
        upToDate,        // the feed offers nothing newer than this version
        updateAvailable, // the feed offers a newer version (availableVersion)
        failed,          // the feed could not be fetched or read
    };
    Q_ENUM(CheckState)

    // The most the feed may take to arrive, and its largest accepted size.
    static constexpr std::chrono::seconds feedTimeout{30};
    static constexpr qsizetype maximumFeedBytes = 1024 * 1024;

    // `network`, `browser` and `clock` must outlive the manager.
    UpdaterManager(const InfoDictionary& info, QNetworkAccessManager& network,
                   platform::BrowserOpener& browser, core::Clock& clock, QObject* parent = nullptr);
    ~UpdaterManager() override;

    // True when a feed is configured and no check is under way.
    bool canCheckForUpdates() const { return m_feedURL.has_value() && !m_checking; }
    CheckState lastCheckState() const { return m_state; }
    // What to tell the user about the last check (localised); empty before the first.
    QString lastCheckMessage() const { return m_message; }
    // The newer version the last check found; empty otherwise.
    QString availableVersion() const { return m_availableVersion; }
    // The page opened for that version; empty when the feed gave none that may be opened.
    QUrl availablePage() const { return m_availablePage; }

    // Starts a check when one is possible (canCheckForUpdates); otherwise does nothing.
    Q_INVOKABLE void checkForUpdates();

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void lastCheckResultChanged();
    // A check has ended (up to date, update available or failed): the moment to tell the user.
    void checkFinished();

private:
    struct Outcome {
        CheckState state = CheckState::notChecked;
        QString message;
        QString version;
        QUrl page;
    };

    QCoro::Task<void> runCheck(quint64 generation, core::CancellationToken token);
    // Reads the feed and, when it offers a newer release, opens that release's page.
    Outcome actOnFeed(const QByteArray& feed);
    void setChecking(bool checking);
    void setOutcome(Outcome outcome);

    std::optional<QUrl> m_feedURL;
    QString m_currentVersion;
    QNetworkAccessManager& m_network;
    platform::BrowserOpener& m_browser;
    core::Clock& m_clock;

    bool m_checking = false;
    quint64 m_generation = 0;
    core::TaskHandle<> m_check;
    CheckState m_state = CheckState::notChecked;
    QString m_message;
    QString m_availableVersion;
    QUrl m_availablePage;
};

} // namespace pelio
