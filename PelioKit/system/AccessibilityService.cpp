/*
 * Describes where the user is typing in the frontmost application, reads its selection, and types
 * text back into it. describe and focusedSelection are plain functions run on the read thread
 * through m_reads; readSelectedText and insertText continue on the caller's thread.
 * readSelectedText remembers which display client had a focused terminal, and insertText uses that
 * to treat a paste into the same client as a terminal paste. The tree helpers cap depth and child
 * counts, so a huge or deep tree stays bounded, and they skip secure fields along with the texts
 * under them.
 */
#include "AccessibilityService.h"

#include "core/TextMetrics.h"
#include "platform/KeyVocabulary.h"

#include <QTextBoundaryFinder>

namespace pelio {

using namespace platform;
using namespace Qt::StringLiterals;

namespace {

// The window walk visits at most this many levels and, at each element, its first
// windowWalkChildren children. childTexts nests inside it with its own smaller bounds.
constexpr int windowWalkDepth = 6;
constexpr qsizetype windowWalkChildren = 30;
constexpr int childTextsDepth = 3;
constexpr qsizetype childTextsChildren = 20;
// How many parents of the focused element are examined for parentChain.
constexpr int ancestorLimit = 5;
// Both limits count user-perceived characters and are applied through truncated.
constexpr qsizetype fieldValueLimit = 150;
constexpr qsizetype existingTextLimit = 200;
// A value containing this character holds embedded objects rather than plain text, so the child
// texts are read instead.
const QChar objectReplacement(0xFFFC);

std::optional<QString> stringOf(const AttributeValue& value) {
    if (const auto* s = std::get_if<QString>(&value))
        return *s;
    return std::nullopt;
}

// Returns an empty QString when the attribute is absent or holds another type, so callers only
// need to test isEmpty.
QString nonEmptyString(AccessibleElement& element, const QString& attribute) {
    return stringOf(element.attribute(attribute)).value_or(QString());
}

ElementRef elementOf(const AttributeValue& value) {
    if (const auto* e = std::get_if<ElementRef>(&value))
        return *e;
    return nullptr;
}

// Returns only the first `limit` children; a missing or non-list Children attribute gives an empty
// list.
QList<ElementRef> childrenOf(AccessibleElement& element, qsizetype limit) {
    const AttributeValue value = element.attribute(AXAttribute::Children);
    if (const auto* list = std::get_if<QList<ElementRef>>(&value))
        return list->first(std::min(limit, list->size()));
    return {};
}

// A secure field may be marked by either its subrole or its role, so both are checked.
bool isSecure(AccessibleElement& element) {
    return nonEmptyString(element, AXAttribute::Subrole) == AXRole::SecureTextField ||
           nonEmptyString(element, AXAttribute::Role) == AXRole::SecureTextField;
}

bool isInputRole(const QString& role) {
    return role == AXRole::TextField || role == AXRole::TextArea || role == AXRole::ComboBox ||
           role == AXRole::PopUpButton || role == AXRole::SecureTextField;
}

// The first non-empty label wins, in this order: own description, own title, the linked title
// element's value then its title, then the placeholder. With none, the field is left out of the
// walk.
std::optional<QString> labelOf(AccessibleElement& element) {
    for (const QString& attribute : {AXAttribute::Description, AXAttribute::Title}) {
        const QString value = nonEmptyString(element, attribute);
        if (!value.isEmpty())
            return value;
    }
    if (ElementRef titleElement = elementOf(element.attribute(AXAttribute::TitleUIElement))) {
        for (const QString& attribute : {AXAttribute::Value, AXAttribute::Title}) {
            const QString value = nonEmptyString(*titleElement, attribute);
            if (!value.isEmpty())
                return value;
        }
    }
    const QString placeholder = nonEmptyString(element, AXAttribute::PlaceholderValue);
    if (!placeholder.isEmpty())
        return placeholder;
    return std::nullopt;
}

// For each of up to 20 children, collects its value, else its title, else the texts one level
// further down. Starting at depth 3, this reaches three levels below the element, in tree order.
QStringList childTexts(AccessibleElement& element, int depth) {
    QStringList texts;
    if (depth <= 0)
        return texts;
    for (const ElementRef& child : childrenOf(element, childTextsChildren)) {
        // A password field inside a field (a combo box, a group) is skipped whole: its value, and any text
        // below it, is the secret.
        if (!child || isSecure(*child))
            continue;
        const QString value = nonEmptyString(*child, AXAttribute::Value);
        if (!value.isEmpty() && !value.contains(objectReplacement)) {
            texts.append(value);
            continue;
        }
        const QString title = nonEmptyString(*child, AXAttribute::Title);
        if (!title.isEmpty()) {
            texts.append(title);
            continue;
        }
        texts.append(childTexts(*child, depth - 1));
    }
    return texts;
}

// Walks depth first, appending a (label, value) pair for each labelled input element in tree
// order, then still descends into that element's children. A secure field is recorded with an
// empty value, so only its label is kept.
void windowWalk(AccessibleElement& element, int depth, QList<std::pair<QString, QString>>& fields) {
    if (depth < 1)
        return;
    if (isInputRole(nonEmptyString(element, AXAttribute::Role))) {
        if (const auto label = labelOf(element)) {
            QString value;
            // A secret counts as absent, and so do the texts inside it.
            if (!isSecure(element)) {
                value = nonEmptyString(element, AXAttribute::Value);
                // For example, a combo box with an empty value whose child cells read "Red" and
                // "Blue" yields "Red, Blue".
                if (value.isEmpty() || value.contains(objectReplacement)) {
                    const QStringList texts = childTexts(element, childTextsDepth);
                    if (!texts.isEmpty())
                        value = texts.join(u", "_s);
                }
            }
            fields.append({*label, value});
        }
    }
    for (const ElementRef& child : childrenOf(element, windowWalkChildren)) {
        if (child)
            windowWalk(*child, depth - 1, fields);
    }
}

} // namespace

AccessibilityService::AccessibilityService(AccessibilityBridge& bridge, Pasteboard& pasteboard, KeySynthesizer& keys,
                                           EventMonitors& monitors, core::Clock& clock, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_restorer(pasteboard, clock),
      m_fallback(pasteboard, keys, monitors, m_restorer, clock), m_inserter(pasteboard, keys, m_restorer) {}

AccessibilityService::~AccessibilityService() = default;

// Counts grapheme boundaries rather than code units, so a cut never splits a combining accent or a
// composed emoji. With count 3, "abcdef" becomes "abc…", while "abc" is returned unchanged because
// the third boundary is at its end. A count of 0 or less never matches and returns the whole text.
QString AccessibilityService::truncated(const QString& text, qsizetype count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype seen = 0;
    while (finder.toNextBoundary() != -1) {
        if (++seen == count) {
            const qsizetype end = finder.position();
            return end < text.size() ? text.left(end) + QChar(0x2026) : text;
        }
    }
    return text;
}

QCoro::Task<WritingContext> AccessibilityService::readContext(core::CancellationToken token) {
    // The frontmost application is looked up on the calling thread; only its tree is read on the
    // read thread.
    const auto app = m_bridge.frontmostApplication();
    // The read is made a named task first: a closure built inside a co_await expression is destroyed twice by
    // the compiler in use (GCC 12).
    auto read = m_reads.run([app] { return describe(app); }, token);
    co_return co_await std::move(read);
}

// Builds a flat string map of the application's name and identifier, the focused window's title,
// and its labelled fields under "field:" keys. It then adds the focused element's attributes, its
// text unless secure, and a chain of titled ancestors. Each entry is added only when present, so
// an empty map means there is no frontmost application.
WritingContext AccessibilityService::describe(const std::optional<FrontmostApplication>& app) {
    WritingContext context;
    if (!app)
        return context;
    context[u"appName"_s] = app->localizedName.value_or(u"Unknown"_s);
    context[u"bundleId"_s] = app->bundleIdentifier.value_or(u"Unknown"_s);
    if (!app->element)
        return context;

    if (ElementRef window = elementOf(app->element->attribute(AXAttribute::FocusedWindow))) {
        const QString title = nonEmptyString(*window, AXAttribute::Title);
        if (!title.isEmpty())
            context[u"windowTitle"_s] = title;
        QList<std::pair<QString, QString>> fields;
        windowWalk(*window, windowWalkDepth, fields);
        for (const auto& [label, value] : fields)
            context[u"field:"_s + label] = truncated(value, fieldValueLimit);
    }

    ElementRef focused = elementOf(app->element->attribute(AXAttribute::FocusedUIElement));
    if (!focused)
        return context;
    const std::pair<QString, QString> keys[] = {
        {AXAttribute::Role, u"role"_s},
        {AXAttribute::RoleDescription, u"roleDescription"_s},
        {AXAttribute::Title, u"title"_s},
        {AXAttribute::Description, u"description"_s},
        {AXAttribute::PlaceholderValue, u"placeholder"_s},
        {AXAttribute::Identifier, u"identifier"_s},
    };
    for (const auto& [attribute, key] : keys) {
        const QString value = nonEmptyString(*focused, attribute);
        if (!value.isEmpty())
            context[key] = value;
    }
    if (!isSecure(*focused)) {
        const QString value = nonEmptyString(*focused, AXAttribute::Value);
        if (!value.isEmpty())
            context[u"existingText"_s] = truncated(value, existingTextLimit);
    }

    QStringList chain;
    ElementRef current = focused;
    // Walks up from the focused element. An ancestor with neither title nor description is left
    // out but still uses one of the five steps. For example, a parent titled Address and described
    // as Shipping gives its role followed by "(Address — Shipping)".
    for (int step = 0; step < ancestorLimit; ++step) {
        current = elementOf(current->attribute(AXAttribute::Parent));
        if (!current)
            break;
        const QString role = nonEmptyString(*current, AXAttribute::Role);
        QStringList parts;
        for (const QString& attribute : {AXAttribute::Title, AXAttribute::Description}) {
            const QString value = nonEmptyString(*current, attribute);
            if (!value.isEmpty())
                parts.append(value);
        }
        if (!parts.isEmpty())
            chain.append(role + u"("_s + parts.join(u" — "_s) + u")"_s);
    }
    if (!chain.isEmpty())
        context[u"parentChain"_s] = chain.join(u" > "_s);
    return context;
}

namespace {
// What the focused element says of its selection.
struct FocusedSelection {
    bool isSecret = false;
    bool isTerminal = false;
    std::optional<QString> text; // absent when the element did not answer
};

// Gathers in one pass, on the read thread, what readSelectedText needs. A secure element sets
// isSecret and nothing else, and a terminal leaves text absent. Otherwise text is the SelectedText
// attribute, which is absent when the element does not answer with a string.
FocusedSelection focusedSelection(const std::optional<FrontmostApplication>& app) {
    FocusedSelection answer;
    if (!app || !app->element)
        return answer;
    ElementRef focused = elementOf(app->element->attribute(AXAttribute::FocusedUIElement));
    if (!focused)
        return answer;
    // A password field's selection is part of the secret: there is no selection to read.
    if (isSecure(*focused)) {
        answer.isSecret = true;
        return answer;
    }
    answer.isTerminal = nonEmptyString(*focused, AXAttribute::Subrole) == AXRole::Terminal;
    if (!answer.isTerminal)
        answer.text = stringOf(focused->attribute(AXAttribute::SelectedText));
    return answer;
}
} // namespace

QCoro::Task<std::optional<QString>> AccessibilityService::readSelectedText(core::CancellationToken token) {
    std::optional<FrontmostApplication> app = m_bridge.frontmostApplication();
    auto read = m_reads.run([app] { return focusedSelection(app); }, token);
    const FocusedSelection focused = co_await std::move(read);
    if (focused.isSecret)
        co_return std::nullopt;
    // A terminal inside another application (an editor's terminal panel) is read and pasted into as one.
    m_terminalClient.reset();
    if (app && focused.isTerminal) {
        app->isTerminal = true;
        m_terminalClient = app->displayClient;
    }
    std::optional<QString> result = focused.text;
    // The fallback runs only when the element gave no answer. An empty string from the element is
    // not retried but is filtered out below.
    if (!result)
        result = co_await m_fallback.read(app, token);
    // A selection of whitespace only counts as none.
    if (!result || result->trimmed().isEmpty())
        co_return std::nullopt;
    co_return result;
}

QCoro::Task<void> AccessibilityService::insertText(QString text) {
    std::optional<FrontmostApplication> app = m_bridge.frontmostApplication();
    // The terminal flag is restored only when the frontmost application is still the client in
    // which the last read found a terminal.
    if (app && m_terminalClient && app->displayClient == m_terminalClient)
        app->isTerminal = true;
    co_await m_inserter.insert(std::move(text), std::move(app));
}

} // namespace pelio
