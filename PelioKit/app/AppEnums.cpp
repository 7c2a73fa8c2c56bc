#include "AppEnums.h"

#include "Localization.h"

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& all, const QString& raw) {
    for (Enum value : all) {
        if (rawValue(value) == raw)
            return value;
    }
    return std::nullopt;
}
} // namespace

QString rawValue(OutputLanguage language) {
    switch (language) {
    case OutputLanguage::automatic:
        return u"auto"_s;
    case OutputLanguage::mandarin:
        return u"mandarin"_s;
    case OutputLanguage::english:
        return u"english"_s;
    case OutputLanguage::cantonese:
        return u"cantonese"_s;
    }
    Q_UNREACHABLE();
}

QString rawValue(BubblePositionMode mode) { return mode == BubblePositionMode::pointer ? u"pointer"_s : u"bottom"_s; }

QString rawValue(SidebarTab tab) {
    switch (tab) {
    case SidebarTab::dashboard:
        return u"dashboard"_s;
    case SidebarTab::help:
        return u"help"_s;
    case SidebarTab::settings:
        return u"settings"_s;
    }
    Q_UNREACHABLE();
}

QString rawValue(HotkeyMode mode) {
    switch (mode) {
    case HotkeyMode::fn:
        return u"fn"_s;
    case HotkeyMode::optionSpace:
        return u"option+space"_s;
    case HotkeyMode::controlSpace:
        return u"control+space"_s;
    case HotkeyMode::commandSpace:
        return u"command+space"_s;
    }
    Q_UNREACHABLE();
}

std::optional<OutputLanguage> outputLanguageFromRaw(const QString& raw) { return fromRaw(allOutputLanguages, raw); }
std::optional<BubblePositionMode> bubblePositionModeFromRaw(const QString& raw) {
    return fromRaw(allBubblePositionModes, raw);
}
std::optional<SidebarTab> sidebarTabFromRaw(const QString& raw) { return fromRaw(allSidebarTabs, raw); }
std::optional<HotkeyMode> hotkeyModeFromRaw(const QString& raw) { return fromRaw(allHotkeyModes, raw); }

QString caseName(OutputLanguage language) { return rawValue(language); }

OutputLanguage nextOutputLanguage(OutputLanguage language) {
    const auto index = static_cast<std::size_t>(language);
    return allOutputLanguages[(index + 1) % allOutputLanguages.size()];
}

QString statusText(VoiceMode mode) {
    switch (mode) {
    case VoiceMode::idle:
        return localized(u"status.ready"_s, u"Ready"_s);
    case VoiceMode::connecting:
        return localized(u"status.connecting"_s);
    case VoiceMode::listening:
        return localized(u"status.listening"_s);
    case VoiceMode::processing:
        return localized(u"status.processing"_s);
    case VoiceMode::info:
        return QString();
    case VoiceMode::error:
        return localized(u"status.error"_s);
    }
    Q_UNREACHABLE();
}

QString displayName(OutputLanguage language) { return localized(u"language."_s + rawValue(language)); }

QString displayName(BubblePositionMode mode) {
    return mode == BubblePositionMode::pointer ? localized(u"settings.bubblePosition.pointer"_s, u"Pointer"_s)
                                               : localized(u"settings.bubblePosition.bottom"_s, u"Bottom"_s);
}

QString displayLabel(HotkeyMode mode) {
    switch (mode) {
    case HotkeyMode::fn:
        return u"Fn"_s;
    case HotkeyMode::optionSpace:
        return u"⌥ Space"_s;
    case HotkeyMode::controlSpace:
        return u"⌃ Space"_s;
    case HotkeyMode::commandSpace:
        return u"⌘ Space"_s;
    }
    Q_UNREACHABLE();
}

} // namespace pelio
