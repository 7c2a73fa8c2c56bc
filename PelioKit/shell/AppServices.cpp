/*
 * Builds every long-lived service in the member initialiser list, handing each one references to
 * services built before it, then seeds the application state from them. A bubble window is made
 * only when the process draws on a real screen. The session paths get a callback that builds Flow
 * Mode instructions on demand. The destructor stops a running session and the hotkey before the
 * members go in reverse order.
 */
#include "AppServices.h"

#include "account/FileSecretStore.h"
#include "app/InfoDictionary.h"
#include "backend/FlowInstructions.h"
#include "platform/linux/X11Connection.h"

#include <QGuiApplication>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// Whether this process draws on a real screen (not the offscreen or minimal platforms of headless runs).
bool drawsWindows() {
    const QString platform = QGuiApplication::platformName();
    // A process without a QGuiApplication fails the cast, so a console-only run also counts as
    // drawing nothing.
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && platform != u"offscreen"_s &&
           platform != u"minimal"_s;
}
} // namespace

// Members are initialised in their declaration order in the header, not in this list's order, so
// every reference passed here must be to a member declared earlier.
AppServices::AppServices(QSettings& settings, platform::X11Connection& x11)
    : m_clock(core::Clock::system()),
      m_settings(settings),
      m_appState(settings, &m_presence),
      m_updaterManager(InfoDictionary::main(), m_network, m_browser, m_clock),
      m_secrets(u"Pelio Flow"_s, std::make_unique<FileSecretStore>(FileSecretStore::defaultFolder())),
      m_authManager(m_configuration, m_network, m_secrets, m_browser, m_clock),
      m_apiClient(&m_authManager, m_configuration),
      m_promptTemplateCache(settings, &m_authManager, m_clock, m_configuration),
      m_providerManager(m_apiClient, m_clock, RealtimeSocketOptions{m_configuration.realtimeCAFile()}),
      m_sessionProviders(m_providerManager),
      m_audioService(m_captureBackend, m_microphoneAuthorization, m_clock),
      m_audioInputManager(m_deviceDiscovery),
      m_eventMonitors(&x11),
      m_globalHotKeys(&x11),
      m_hotkeyService(m_globalHotKeys, m_eventMonitors),
      m_accessibilityBridge(&x11),
      m_pasteboard(&x11),
      m_keySynthesizer(&x11),
      m_accessibilityService(m_accessibilityBridge, m_pasteboard, m_keySynthesizer, m_eventMonitors, m_clock),
      m_consoleBubble(m_appState),
      m_bubbleWindow(drawsWindows() ? std::make_unique<BubbleWindowController>(m_appState, m_clock) : nullptr),
      m_bubble(m_bubbleWindow ? QList<IBubblePresenter*>{m_bubbleWindow.get(), &m_consoleBubble}
                              : QList<IBubblePresenter*>{&m_consoleBubble}),
      m_sessionPaths(SessionServices{m_appState, m_audioService, m_accessibilityService, m_sessionProviders,
                                     [this](const WritingContext& context) {
                                         // Evaluated at each call, so it uses the profile cached
                                         // at that moment and the current template cache, not
                                         // those at construction.
                                         return buildFlowInstructions(context, m_authManager.cachedProfile(),
                                                                      m_promptTemplateCache);
                                     }}),
      m_orchestrator(m_appState, {m_hotkeyService, m_audioService, m_audioInputManager, m_accessibilityService,
                                  m_sessionProviders, m_bubble, m_sessionPaths, m_eventMonitors, m_pointer, m_clock}) {
    // Both calls run in the body, after every member is built, so AppState starts with the Flow
    // Mode default and the accessibility permission as it stands now.
    m_appState.applyFlowModeDefault();
    m_appState.setHasAccessibilityPermission(m_accessibilityService.isTrusted());
}

AppServices::~AppServices() {
    // Nothing of a session may outlive the services it uses.
    m_orchestrator.cancelSession();
    m_hotkeyService.unregisterHotkey();
}

} // namespace pelio
