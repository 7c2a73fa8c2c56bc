/*
 * Declares the object that owns every long-lived service. Members are grouped by concern and
 * ordered so that each is constructed after the members it takes by reference and destroyed before
 * them. Accessors hand the shell references to the services it drives.
 */
#pragma once

#include "account/AuthManager.h"
#include "account/KeychainSecretStore.h"
#include "app/AppConfiguration.h"
#include "app/AppState.h"
#include "audio/AudioInputManager.h"
#include "audio/AudioService.h"
#include "backend/APIClient.h"
#include "backend/PromptTemplateCache.h"
#include "platform/linux/AtspiAccessibilityBridge.h"
#include "platform/linux/DesktopBrowserOpener.h"
#include "platform/linux/LinuxApplicationPresence.h"
#include "platform/linux/LinuxEventMonitors.h"
#include "platform/linux/PulseDeviceDiscovery.h"
#include "platform/linux/PulseMicrophoneAuthorization.h"
#include "platform/linux/QtAudioCaptureBackend.h"
#include "platform/linux/QtPointerLocator.h"
#include "platform/linux/X11GlobalHotKeys.h"
#include "platform/linux/X11KeySynthesizer.h"
#include "platform/linux/X11Pasteboard.h"
#include "providers/ProviderManager.h"
#include "session/Orchestrator.h"
#include "session/SessionPaths.h"
#include "session/SessionProviders.h"
#include "shell/UpdaterManager.h"
#include "system/AccessibilityService.h"
#include "system/HotkeyService.h"
#include "ui/BubblePresenterGroup.h"
#include "ui/BubbleWindowController.h"
#include "ui/ConsoleBubble.h"

#include <QNetworkAccessManager>
#include <QSettings>

#include <memory>

namespace pelio {

namespace platform {
// Declared here only for the constructor's reference parameter; the source file includes the full
// definition.
class X11Connection;
}

// The composition root: every long-lived service of the program, built once, in dependency order, on the
// Linux desktop adapters, and torn down in reverse. Nothing here runs yet: the shell restores the session
// and starts the controller.
class AppServices final {
public:
    // `settings` and `x11` must outlive the services.
    AppServices(QSettings& settings, platform::X11Connection& x11);
    // Defined out of line so it can cancel the session and release the hotkey before any member is
    // destroyed.
    ~AppServices();
    // Copying is deleted because members keep references and pointers to sibling members, which a
    // copy would leave pointing at the original.
    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    const AppConfiguration& configuration() const { return m_configuration; }
    AppState& appState() { return m_appState; }
    AuthManager& authManager() { return m_authManager; }
    PromptTemplateCache& promptTemplateCache() { return m_promptTemplateCache; }
    HotkeyService& hotkeyService() { return m_hotkeyService; }
    AudioService& audioService() { return m_audioService; }
    AccessibilityService& accessibilityService() { return m_accessibilityService; }
    Orchestrator& orchestrator() { return m_orchestrator; }
    QNetworkAccessManager& network() { return m_network; }
    AudioInputManager& audioInputManager() { return m_audioInputManager; }
    UpdaterManager& updaterManager() { return m_updaterManager; }

private:
    // Bound to core::Clock::system() in the constructor and passed to every service here that
    // reads time.
    core::Clock& m_clock;
    AppConfiguration m_configuration;
    // Owned by the caller. AppState and PromptTemplateCache are given the same object.
    QSettings& m_settings;

    // Declared before AppState, which is given its address.
    platform::LinuxApplicationPresence m_presence;
    AppState m_appState;

    QNetworkAccessManager m_network;
    platform::DesktopBrowserOpener m_browser;
    UpdaterManager m_updaterManager;
    KeychainSecretStore m_secrets;
    AuthManager m_authManager;
    APIClient m_apiClient;
    PromptTemplateCache m_promptTemplateCache;
    ProviderManager m_providerManager;
    // Keeps a reference to m_providerManager, so it must be declared after it.
    SessionProviders m_sessionProviders;

    platform::QtAudioCaptureBackend m_captureBackend;
    platform::PulseMicrophoneAuthorization m_microphoneAuthorization;
    AudioService m_audioService;
    platform::PulseDeviceDiscovery m_deviceDiscovery;
    AudioInputManager m_audioInputManager;

    platform::LinuxEventMonitors m_eventMonitors;
    platform::X11GlobalHotKeys m_globalHotKeys;
    HotkeyService m_hotkeyService;

    platform::AtspiAccessibilityBridge m_accessibilityBridge;
    platform::X11Pasteboard m_pasteboard;
    platform::X11KeySynthesizer m_keySynthesizer;
    AccessibilityService m_accessibilityService;

    // The floating bubble where there is a display to draw on, always with its trail of "[Bubble] …" lines.
    ConsoleBubble m_consoleBubble;
    // Null when the process draws no windows; m_bubble then holds only the console bubble.
    std::unique_ptr<BubbleWindowController> m_bubbleWindow;
    BubblePresenterGroup m_bubble;
    platform::QtPointerLocator m_pointer;
    SessionPaths m_sessionPaths;
    // Declared last because the orchestrator takes references to many of the services above, the
    // session paths among them, so it is also destroyed first.
    Orchestrator m_orchestrator;
};

} // namespace pelio
