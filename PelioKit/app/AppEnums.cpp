/*
 * Maps each persisted enum to and from its raw string through one small table per enum, and gives
 * the user-facing names. The tables are searched linearly by two templates: one turns a value into
 * its raw string, the other parses a raw string back, yielding nothing for unknown text. The Shift
 * cycle of output languages depends on the declaration order of OutputLanguage matching
 * allOutputLanguages.
 */
#include "AppEnums.h"

#include "Localization.h"

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
// Each persisted enum with its raw values, in declaration order.
template <typename Enum>
struct RawName {
    Enum value;
    QStringView raw;
};
// The raw string for automatic is "auto", not the enumerator name; stored settings and diagnostics
// use these strings, so changing one breaks previously saved values.
constexpr RawName<OutputLanguage> outputLanguageNames[] = {{OutputLanguage::automatic, u"auto"},
                                                           {OutputLanguage::mandarin, u"mandarin"},
                                                           {OutputLanguage::english, u"english"},
                                                           {OutputLanguage::cantonese, u"cantonese"}};
constexpr RawName<BubblePositionMode> bubblePositionModeNames[] = {{BubblePositionMode::bottom, u"bottom"},
                                                                   {BubblePositionMode::pointer, u"pointer"}};
constexpr RawName<SidebarTab> sidebarTabNames[] = {
    {SidebarTab::dashboard, u"dashboard"}, {SidebarTab::help, u"help"}, {SidebarTab::settings, u"settings"}};
// Hotkey raw values spell out the keys, for example "option+space" for optionSpace.
constexpr RawName<HotkeyMode> hotkeyModeNames[] = {{HotkeyMode::fn, u"fn"},
                                                   {HotkeyMode::optionSpace, u"option+space"},
                                                   {HotkeyMode::controlSpace, u"control+space"},
                                                   {HotkeyMode::commandSpace, u"command+space"}};

template <typename Enum, std::size_t N>
QString toRaw(const RawName<Enum> (&names)[N], Enum value) {
    // Every enumerator appears in its table, so the loop always returns before the unreachable
    // marker.
    for (const auto& name : names) {
        if (name.value == value)
            return name.raw.toString();
    }
    Q_UNREACHABLE();
    return QString();
}

template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const RawName<Enum> (&names)[N], const QString& raw) {
    // Matching is exact and case-sensitive: "Auto" or " auto" parse to nothing, and callers choose
    // their own default.
    for (const auto& name : names) {
        if (name.raw == raw)
            return name.value;
    }
    return std::nullopt;
}
} // namespace

QString rawValue(OutputLanguage language) { return toRaw(outputLanguageNames, language); }
QString rawValue(BubblePositionMode mode) { return toRaw(bubblePositionModeNames, mode); }
QString rawValue(SidebarTab tab) { return toRaw(sidebarTabNames, tab); }
QString rawValue(HotkeyMode mode) { return toRaw(hotkeyModeNames, mode); }

std::optional<OutputLanguage> outputLanguageFromRaw(const QString& raw) { return fromRaw(outputLanguageNames, raw); }
std::optional<BubblePositionMode> bubblePositionModeFromRaw(const QString& raw) {
    return fromRaw(bubblePositionModeNames, raw);
}
std::optional<SidebarTab> sidebarTabFromRaw(const QString& raw) { return fromRaw(sidebarTabNames, raw); }
std::optional<HotkeyMode> hotkeyModeFromRaw(const QString& raw) { return fromRaw(hotkeyModeNames, raw); }

// Diagnostics reuse the persisted raw string, so automatic is written as "auto".
QString caseName(OutputLanguage language) { return rawValue(language); }

OutputLanguage nextOutputLanguage(OutputLanguage language) {
    // The enumerator's underlying value is used as an index into allOutputLanguages; cantonese is
    // 3, so (3 + 1) % 4 = 0 gives automatic, closing the cycle.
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
    // An info message is shown by itself, so the info mode has no status text of its own.
    case VoiceMode::info:
        return QString();
    case VoiceMode::error:
        return localized(u"status.error"_s);
    }
    Q_UNREACHABLE();
}

// The localization key is built from the raw value: mandarin looks up "language.mandarin".
QString displayName(OutputLanguage language) { return localized(u"language."_s + rawValue(language)); }

QString displayName(BubblePositionMode mode) {
    return mode == BubblePositionMode::pointer ? localized(u"settings.bubblePosition.pointer"_s, u"Pointer"_s)
                                               : localized(u"settings.bubblePosition.bottom"_s, u"Bottom"_s);
}

// These labels are fixed key symbols and are not localized.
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
