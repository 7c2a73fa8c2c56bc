#include "TextInserter.h"

#include "platform/KeyVocabulary.h"

#include <QPointer>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace pelio {

using namespace platform;

namespace {
// Terminals of the xterm and rxvt families, by desktop id or window class: they paste PRIMARY with
// Shift + Insert and have no key that pastes the clipboard by default.
bool pastesSelectionOnly(const FrontmostApplication& app) {
    static const QStringList names{u"xterm"_s,        u"uxterm"_s,       u"lxterm"_s,     u"koi8rxterm"_s,
                                   u"debian-xterm"_s, u"debian-uxterm"_s, u"rxvt"_s,       u"urxvt"_s,
                                   u"urxvtc"_s,       u"rxvt-unicode"_s, u"urxvt-tabbed"_s, u"aterm"_s};
    QString id = app.bundleIdentifier.value_or(QString()).toLower();
    if (id.endsWith(u".desktop"_s))
        id.chop(8);
    return names.contains(id);
}
} // namespace

TextInserter::TextInserter(Pasteboard& pasteboard, KeySynthesizer& keys, PasteboardRestorer& restorer, QObject* parent)
    : QObject(parent), m_pasteboard(pasteboard), m_keys(keys), m_restorer(restorer) {}

TextInserter::PasteRoute TextInserter::pasteRoute(const std::optional<FrontmostApplication>& app) {
    if (!app || !app->isTerminal)
        return {PasteboardKind::general, KeyCode::V, ModifierFlag::Control};
    if (pastesSelectionOnly(*app))
        return {PasteboardKind::selection, KeyCode::Insert, ModifierFlag::Shift};
    return {PasteboardKind::general, KeyCode::V, ModifierFlag::Control | ModifierFlag::Shift};
}

QCoro::Task<void> TextInserter::insert(QString text, std::optional<FrontmostApplication> app) {
    const PasteRoute route = pasteRoute(app);
    QPointer<TextInserter> self(this);
    // The user's contents are asked for before the text takes their place.
    co_await m_restorer.borrow(route.pasteboard);
    if (!self)
        co_return;
    m_pasteboard.setString(route.pasteboard, text, true);
    m_keys.postKeyStroke(route.keyCode, route.modifiers);
    m_restorer.giveBackAfter(route.pasteboard, restoreDelay);
}

} // namespace pelio
