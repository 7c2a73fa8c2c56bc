#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <optional>

namespace pelio {
Q_NAMESPACE

// Where the running system is, as the bubble and the menu show it.
enum class VoiceMode { idle, connecting, listening, processing, info, error };
Q_ENUM_NS(VoiceMode)

// Nothing selected at the press: the speech becomes new text. Text selected: the speech edits it.
enum class InteractionType { dictation, command };
Q_ENUM_NS(InteractionType)

// Declaration order is also the order Shift cycles through during a session.
enum class OutputLanguage { automatic, mandarin, english, cantonese };
Q_ENUM_NS(OutputLanguage)

enum class BubblePositionMode { bottom, pointer };
Q_ENUM_NS(BubblePositionMode)

enum class SidebarTab { dashboard, help, settings };
Q_ENUM_NS(SidebarTab)

enum class HotkeyRegistrationState { unknown, registering, registered, failed };
Q_ENUM_NS(HotkeyRegistrationState)

enum class HotkeyMode { fn, optionSpace, controlSpace, commandSpace };
Q_ENUM_NS(HotkeyMode)

inline constexpr std::array allOutputLanguages{OutputLanguage::automatic, OutputLanguage::mandarin,
                                               OutputLanguage::english, OutputLanguage::cantonese};
inline constexpr std::array allBubblePositionModes{BubblePositionMode::bottom, BubblePositionMode::pointer};
inline constexpr std::array allSidebarTabs{SidebarTab::dashboard, SidebarTab::help, SidebarTab::settings};
inline constexpr std::array allHotkeyModes{HotkeyMode::fn, HotkeyMode::optionSpace, HotkeyMode::controlSpace,
                                           HotkeyMode::commandSpace};

// Raw values, as persisted and sent ("auto", "mandarin", …). Parsing yields nothing for an unknown value.
QString rawValue(OutputLanguage language);
QString rawValue(BubblePositionMode mode);
QString rawValue(SidebarTab tab);
QString rawValue(HotkeyMode mode);
std::optional<OutputLanguage> outputLanguageFromRaw(const QString& raw);
std::optional<BubblePositionMode> bubblePositionModeFromRaw(const QString& raw);
std::optional<SidebarTab> sidebarTabFromRaw(const QString& raw);
std::optional<HotkeyMode> hotkeyModeFromRaw(const QString& raw);

// The case name as diagnostics write it: "auto", "mandarin", "english", "cantonese".
QString caseName(OutputLanguage language);

// The language after `language` in the Shift cycle (after cantonese comes auto).
OutputLanguage nextOutputLanguage(OutputLanguage language);

// User-facing names.
QString statusText(VoiceMode mode);
QString displayName(OutputLanguage language);
QString displayName(BubblePositionMode mode);
// "Fn", "⌥ Space", "⌃ Space", "⌘ Space".
QString displayLabel(HotkeyMode mode);

} // namespace pelio
