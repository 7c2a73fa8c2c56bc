// pelio-local-backend: runs the local stand-in for the product backend, its relay and the auth/profile service.
#include "LocalBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStandardPaths>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Each line is encoded as UTF-8 with a newline and flushed at once, so output shows up immediately
// even when stdout is a pipe. The same function becomes the backend's log sink below.
void printLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// The soft limit on open files is often far below the hard one; every connection needs a descriptor.
void raiseOpenFileLimit() {
    // If getrlimit fails, startup goes on with the current limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The target is the hard limit capped at 8192. A hard limit of 1048576 gives 8192, and a hard
    // limit of 4096 gives 4096. The early return means the soft limit is only ever raised, never
    // lowered.
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 8192);
    if (limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"pelio-local-backend"_s);
    QCoreApplication::setApplicationVersion(QStringLiteral(PELIO_LOCAL_BACKEND_VERSION));

    // These defaults only supply the default texts of the options. The settings filled in below
    // start from their own defaults, so fields that no option sets keep those values.
    lb::LocalBackendSettings defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(u"Local stand-in for Pelio's backend API, its relays and the auth/profile service."_s);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption address(u"address"_s, u"Address to listen on (default 127.0.0.1; others expose the service)."_s, u"ip"_s, u"127.0.0.1"_s);
    const QCommandLineOption apiPort(u"api-port"_s, u"Port of the backend API."_s, u"port"_s, QString::number(defaults.apiPort));
    const QCommandLineOption authPort(u"auth-port"_s, u"Port of the auth/profile service."_s, u"port"_s, QString::number(defaults.authPort));
    const QCommandLineOption relayPort(u"relay-port"_s, u"Port of the TLS WebSocket relay."_s, u"port"_s, QString::number(defaults.relayPort));
    const QCommandLineOption relayHost(u"relay-host"_s, u"Host name put into relay URLs and the relay certificate."_s, u"host"_s, defaults.relayHost);
    // There is no default value here; when the option is absent, the per-user application data
    // folder is used instead.
    const QCommandLineOption dataDir(u"data-dir"_s, u"Folder for the database, the local CA and the outbox."_s, u"dir"_s);
    const QCommandLineOption anonKey(u"anon-key"_s, u"Public client key the auth service accepts."_s, u"key"_s, defaults.anonKey);
    const QCommandLineOption asrProvider(u"asr-provider"_s, u"Recognisers served for dictation, in order of preference: qwen, doubao or both comma-separated."_s, u"list"_s, u"qwen,doubao"_s);
    const QCommandLineOption grammar(u"grammar"_s, u"JSGF grammar file that narrows the recogniser's vocabulary."_s, u"file"_s);
    const QCommandLineOption modelDir(u"model-dir"_s, u"pocketsphinx en-us model folder."_s, u"dir"_s, QStringLiteral(PELIO_LOCAL_BACKEND_MODEL_DIR));
    const QCommandLineOption promptTemplate(u"prompt-template"_s, u"File whose text is served as the Flow Mode prompt template."_s, u"file"_s);
    const QCommandLineOption allowRedirect(u"allow-redirect"_s, u"Extra URL a sign-in may redirect to (repeatable; a trailing * allows a prefix)."_s, u"url"_s);
    const QCommandLineOption accessLifetime(u"access-token-lifetime"_s, u"Seconds an access token lives."_s, u"seconds"_s, QString::number(defaults.accessTokenLifetimeSeconds));
    const QCommandLineOption relayLifetime(u"relay-token-lifetime"_s, u"Seconds a relay session URL lives."_s, u"seconds"_s, QString::number(defaults.relayTokenLifetimeSeconds));
    const QCommandLineOption rejectOverride(u"omni-reject-language-override"_s, u"Answer Flow Mode response requests that carry a language directive with an error."_s);
    parser.addOptions({address, apiPort, authPort, relayPort, relayHost, dataDir, anonKey, asrProvider, grammar, modelDir,
                       promptTemplate, allowRedirect, accessLifetime, relayLifetime, rejectOverride});
    // process() handles --help and --version and exits on unknown options before any value is
    // read.
    parser.process(app);

    lb::LocalBackendSettings settings;
    bool ok = true;
    // Failures are folded into ok instead of returning early, so every option is parsed and one
    // message covers them all. A non-numeric port such as "80a" or one above 65535 such as "70000"
    // clears ok. Port 0 passes the check.
    auto port = [&](const QCommandLineOption& option) {
        bool good = false;
        const uint value = parser.value(option).toUInt(&good);
        ok = ok && good && value <= 65535;
        return static_cast<quint16>(value);
    };
    // Lifetimes must be whole numbers greater than zero, so "0", "-5" and "1.5" all clear ok.
    auto seconds = [&](const QCommandLineOption& option) {
        bool good = false;
        const qint64 value = parser.value(option).toLongLong(&good);
        ok = ok && good && value > 0;
        return value;
    };
    // An address that cannot be parsed gives a null QHostAddress, which the check below rejects.
    settings.address = QHostAddress(parser.value(address));
    settings.apiPort = port(apiPort);
    settings.authPort = port(authPort);
    settings.relayPort = port(relayPort);
    settings.relayHost = parser.value(relayHost);
    settings.dataDir = parser.isSet(dataDir) ? parser.value(dataDir)
                                             : QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    settings.anonKey = parser.value(anonKey);
    // Empty entries are dropped, so "qwen,,doubao" becomes [qwen, doubao] and "," becomes an empty
    // list, which is then rejected. The order is kept as the preference order. Repeats such as
    // "qwen,qwen" pass the check.
    settings.asrProviders = parser.value(asrProvider).split(u',', Qt::SkipEmptyParts);
    for (const QString& p : settings.asrProviders)
        ok = ok && (p == u"qwen"_s || p == u"doubao"_s);
    settings.grammarPath = parser.value(grammar);
    settings.modelDir = parser.value(modelDir);
    settings.promptTemplatePath = parser.value(promptTemplate);
    // Redirects from the command line are added after any that the default settings already hold.
    settings.allowedRedirects.append(parser.values(allowRedirect));
    settings.accessTokenLifetimeSeconds = seconds(accessLifetime);
    settings.relayTokenLifetimeSeconds = seconds(relayLifetime);
    settings.relay.omniRejectLanguageOverride = parser.isSet(rejectOverride);
    // Invalid options exit with code 2, while a failure inside start() exits with code 1.
    if (!ok || settings.address.isNull() || settings.asrProviders.isEmpty()) {
        printLine(u"[LocalBackend] Invalid option value; see --help"_s);
        return 2;
    }

    // The limit is raised before start(), so it applies to every connection the servers accept.
    raiseOpenFileLimit();
    lb::SystemClock clock;
    lb::LocalBackend backend(settings, clock, printLine);
    QString error;
    if (!backend.start(&error)) {
        printLine(u"[LocalBackend] Cannot start: "_s + error);
        return 1;
    }
    if (!settings.address.isLoopback())
        printLine(u"[LocalBackend] Warning: listening on %1, reachable from other machines"_s.arg(settings.address.toString()));
    printLine(u"[LocalBackend] Backend API:   %1"_s.arg(backend.apiUrl()));
    printLine(u"[LocalBackend] Auth service:  %1 (public key \"%2\")"_s.arg(backend.authUrl(), settings.anonKey));
    // The relay port comes from the backend, not the settings, so a port option of 0 prints the
    // port that was actually bound.
    printLine(u"[LocalBackend] Relay:         wss://%1:%2 (trust the CA %3)"_s.arg(settings.relayHost).arg(backend.relayPort()).arg(backend.caCertificatePath()));
    printLine(u"[LocalBackend] Recognition:   pocketsphinx en-us%1"_s.arg(
        settings.grammarPath.isEmpty() ? u", general language model"_s : u", grammar "_s + settings.grammarPath));
    printLine(u"[LocalBackend] Dictation providers: %1"_s.arg(settings.asrProviders.join(u", "_s)));
    printLine(u"[LocalBackend] One-time sign-in links are printed here and appended to %1"_s.arg(backend.outboxPath()));
    // The event loop serves all three services; its return value becomes the process exit code.
    return QCoreApplication::exec();
}
