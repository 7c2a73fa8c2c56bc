#include "AccessibilityService.h"

#include "core/TextMetrics.h"
#include "platform/KeyVocabulary.h"

#include <QEventLoop>
#include <QTextBoundaryFinder>

namespace pelio {

using namespace platform;
using namespace Qt::StringLiterals;

namespace {

constexpr int windowWalkDepth = 6;
constexpr qsizetype windowWalkChildren = 30;
constexpr int childTextsDepth = 3;
constexpr qsizetype childTextsChildren = 20;
constexpr int ancestorLimit = 5;
constexpr qsizetype fieldValueLimit = 150;
constexpr qsizetype existingTextLimit = 200;
const QChar objectReplacement(0xFFFC);

// Copy and paste are Control + C and Control + V on this desktop; terminals add Shift to paste.
constexpr quint64 shortcutModifier = ModifierFlag::Control;

std::optional<QString> stringOf(const AttributeValue& value) {
    if (const auto* s = std::get_if<QString>(&value))
        return *s;
    return std::nullopt;
}

QString nonEmptyString(AccessibleElement& element, const QString& attribute) {
    return stringOf(element.attribute(attribute)).value_or(QString());
}

ElementRef elementOf(const AttributeValue& value) {
    if (const auto* e = std::get_if<ElementRef>(&value))
        return *e;
    return nullptr;
}

QList<ElementRef> childrenOf(AccessibleElement& element, qsizetype limit) {
    const AttributeValue value = element.attribute(AXAttribute::Children);
    if (const auto* list = std::get_if<QList<ElementRef>>(&value))
        return list->first(std::min(limit, list->size()));
    return {};
}

bool isSecure(AccessibleElement& element) {
    return nonEmptyString(element, AXAttribute::Subrole) == AXRole::SecureTextField ||
           nonEmptyString(element, AXAttribute::Role) == AXRole::SecureTextField;
}

bool isInputRole(const QString& role) {
    return role == AXRole::TextField || role == AXRole::TextArea || role == AXRole::ComboBox ||
           role == AXRole::PopUpButton || role == AXRole::SecureTextField;
}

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

QStringList childTexts(AccessibleElement& element, int depth) {
    QStringList texts;
    if (depth <= 0)
        return texts;
    for (const ElementRef& child : childrenOf(element, childTextsChildren)) {
        if (!child)
            continue;
        const QString value = isSecure(*child) ? QString() : nonEmptyString(*child, AXAttribute::Value);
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

void windowWalk(AccessibleElement& element, int depth, QList<std::pair<QString, QString>>& fields) {
    if (depth < 1)
        return;
    if (isInputRole(nonEmptyString(element, AXAttribute::Role))) {
        if (const auto label = labelOf(element)) {
            QString value;
            // A secret counts as absent, and so do the texts inside it.
            if (!isSecure(element)) {
                value = nonEmptyString(element, AXAttribute::Value);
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
                                           core::Clock& clock, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_pasteboard(pasteboard), m_keys(keys), m_clock(clock) {}

AccessibilityService::~AccessibilityService() { m_restoration.cancel(); }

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

WritingContext AccessibilityService::readContext() {
    WritingContext context;
    const auto app = m_bridge.frontmostApplication();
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

std::optional<QString> AccessibilityService::readSelectedText() {
    const auto app = m_bridge.frontmostApplication();
    std::optional<QString> result;
    bool answered = false;
    if (app && app->element) {
        if (ElementRef focused = elementOf(app->element->attribute(AXAttribute::FocusedUIElement))) {
            // A password field's selection is part of the secret: there is no selection to read.
            if (isSecure(*focused))
                return std::nullopt;
            result = stringOf(focused->attribute(AXAttribute::SelectedText));
            answered = result.has_value();
        }
    }
    if (!answered)
        result = copySelection(app);
    if (!result || result->trimmed().isEmpty())
        return std::nullopt;
    return result;
}

std::optional<QString> AccessibilityService::copySelection(const std::optional<FrontmostApplication>& app) {
    // Only a known application that is not a terminal takes Control + C as its copy command.
    if (!app)
        return std::nullopt;
    if (app->isTerminal) {
        const auto owner = m_pasteboard.selectionOwner();
        if (owner && app->displayClient && *owner == *app->displayClient)
            return m_pasteboard.selectionString();
        return std::nullopt;
    }

    const PasteboardContents before = m_pasteboard.contents();
    const qint64 count = m_pasteboard.changeCount();
    m_keys.postKeyStroke(KeyCode::C, shortcutModifier);
    spinEventLoop(copyWait);
    if (m_pasteboard.changeCount() == count)
        return std::nullopt;
    const std::optional<QString> copied = m_pasteboard.string();
    m_pasteboard.setContents(before);
    return copied;
}

void AccessibilityService::spinEventLoop(std::chrono::milliseconds duration) {
    QEventLoop loop;
    bool done = false;
    auto waiter = [](core::Clock* clock, std::chrono::milliseconds wait, bool* finished,
                     QEventLoop* events) -> QCoro::Task<void> {
        co_await clock->sleep(wait);
        *finished = true;
        events->quit();
    }(&m_clock, duration, &done, &loop);
    if (!done)
        loop.exec();
}

QCoro::Task<void> AccessibilityService::insertText(QString text) {
    // A restoration still to come holds what the pasteboard had before this run of insertions; taking it
    // over keeps the user's own contents from being replaced by text inserted a moment ago.
    if (!m_pendingRestore)
        m_pendingRestore = m_pasteboard.contents();
    m_restoration.cancel();

    m_pasteboard.setString(text, true);
    const auto app = m_bridge.frontmostApplication();
    const quint64 modifiers = shortcutModifier | (app && app->isTerminal ? ModifierFlag::Shift : 0);
    m_keys.postKeyStroke(KeyCode::V, modifiers);

    m_restoration = core::TaskHandle<>::start(this, [this](core::CancellationToken token) -> QCoro::Task<void> {
        co_await m_clock.sleep(restoreDelay, token);
        restorePasteboard();
    });
    co_return;
}

void AccessibilityService::restorePasteboard() {
    if (!m_pendingRestore)
        return;
    m_pasteboard.setContents(*m_pendingRestore);
    m_pendingRestore.reset();
}

} // namespace pelio
