#include "AtspiBusReader.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QSet>

// Only for the numbering of roles, states and relations on the bus, and the names of the roles.
#include <atspi/atspi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace pelio::platform {

namespace {

const QString accessibleInterface = u"org.a11y.atspi.Accessible"_s;
const QString textInterface = u"org.a11y.atspi.Text"_s;
const QString propertiesInterface = u"org.freedesktop.DBus.Properties"_s;
const QString nullPath = u"/org/a11y/atspi/null"_s;
const QString rootPath = u"/org/a11y/atspi/accessible/root"_s;

// Children of one element that are read at most.
constexpr qsizetype maxChildren = 100;
// The search for the focused element: elements looked at, and levels below the window.
constexpr int focusSearchBudget = 3000;
constexpr int focusSearchDepth = 40;

// An object on the bus: the application's bus name and the object's path.
struct ObjectRef {
    QString service;
    QString path;
    bool isNull() const { return service.isEmpty() || path.isEmpty() || path == nullPath; }
};

ObjectRef readRef(const QDBusArgument& argument) {
    ObjectRef ref;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> ref.service >> path;
    argument.endStructure();
    ref.path = path.path();
    return ref;
}

QList<ObjectRef> readRefs(const QDBusArgument& argument) {
    QList<ObjectRef> refs;
    argument.beginArray();
    while (!argument.atEnd())
        refs.append(readRef(argument));
    argument.endArray();
    return refs;
}

// The argument of a reply that arrived still marshalled (structures, maps, arrays other than of strings),
// when it has the expected signature.
std::optional<QDBusArgument> marshalled(const QVariant& value, const QString& signature) {
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != signature)
        return std::nullopt;
    return argument;
}

QList<ObjectRef> refsOf(const QVariant& value) {
    const auto argument = marshalled(value, u"a(so)"_s);
    return argument ? readRefs(*argument) : QList<ObjectRef>();
}

// A property arrives wrapped in a variant.
QVariant propertyOf(const QVariant& value) {
    return value.value<QDBusVariant>().variant();
}

std::optional<QString> stringOf(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<QString>())
        return std::nullopt;
    return value.toString();
}

// The state set arrives as two 32-bit words: bit n of the set is bit n % 32 of word n / 32.
quint64 statesOf(const QVariant& value) {
    quint64 states = 0;
    if (const auto argument = marshalled(value, u"au"_s)) {
        argument->beginArray();
        for (unsigned word = 0; !argument->atEnd(); ++word) {
            uint bits = 0;
            *argument >> bits;
            if (word < 2)
                states |= quint64(bits) << (32 * word);
        }
        argument->endArray();
    }
    return states;
}

QHash<QString, QString> attributesOf(const QVariant& value) {
    QHash<QString, QString> attributes;
    if (const auto argument = marshalled(value, u"a{ss}"_s)) {
        argument->beginMap();
        while (!argument->atEnd()) {
            QString key, text;
            argument->beginMapEntry();
            *argument >> key >> text;
            argument->endMapEntry();
            attributes.insert(key, text);
        }
        argument->endMap();
    }
    return attributes;
}

// The first element a relation of the given type points to.
std::optional<ObjectRef> relationTarget(const QVariant& value, AtspiRelationType type) {
    std::optional<ObjectRef> target;
    if (const auto argument = marshalled(value, u"a(ua(so))"_s)) {
        argument->beginArray();
        while (!argument->atEnd()) {
            uint relation = 0;
            argument->beginStructure();
            *argument >> relation;
            const QList<ObjectRef> targets = readRefs(*argument);
            argument->endStructure();
            if (!target && relation == uint(type) && !targets.isEmpty() && !targets.first().isNull())
                target = targets.first();
        }
        argument->endArray();
    }
    return target;
}

QString camelRoleName(AtspiRole role) {
    gchar* raw = atspi_role_get_name(role);
    const QString name = QString::fromUtf8(raw);
    g_free(raw);
    QString out = u"AX"_s;
    for (const QString& word : name.split(u' ', Qt::SkipEmptyParts))
        out += word.left(1).toUpper() + word.mid(1);
    return out;
}

QString mappedRole(AtspiRole role) {
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
        return AXRole::TextField;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_TERMINAL:
        return AXRole::TextArea;
    case ATSPI_ROLE_COMBO_BOX:
        return AXRole::ComboBox;
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
        return AXRole::PopUpButton;
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return u"AXButton"_s;
    case ATSPI_ROLE_CHECK_BOX:
        return u"AXCheckBox"_s;
    case ATSPI_ROLE_RADIO_BUTTON:
        return u"AXRadioButton"_s;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return u"AXStaticText"_s;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
        return u"AXWindow"_s;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
        return u"AXGroup"_s;
    case ATSPI_ROLE_APPLICATION:
        return u"AXApplication"_s;
    case ATSPI_ROLE_SCROLL_PANE:
        return u"AXScrollArea"_s;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
        return u"AXList"_s;
    case ATSPI_ROLE_DOCUMENT_WEB:
        return u"AXWebArea"_s;
    default:
        return camelRoleName(role);
    }
}

// Calls sent at once and answered together: each call has the timeout, and all of them run at the same
// time, so collecting the answers waits at most about one timeout.
class CallBatch {
public:
    using Answer = std::function<void(const QList<QVariant>&)>;

    CallBatch(const QDBusConnection& bus, int timeoutMs) : m_bus(bus), m_timeoutMs(timeoutMs) {}

    void call(const ObjectRef& target, const QString& interface, const QString& method, const QList<QVariant>& arguments,
              Answer answer) {
        QDBusMessage message = QDBusMessage::createMethodCall(target.service, target.path, interface, method);
        message.setArguments(arguments);
        m_calls.emplace_back(m_bus.asyncCall(message, m_timeoutMs), std::move(answer));
    }

    void property(const ObjectRef& target, const QString& name, Answer answer) {
        call(target, propertiesInterface, u"Get"_s, {accessibleInterface, name}, std::move(answer));
    }

    // Hands every answer to its call's handler (a call answered with an error is left unanswered).
    // False when the application let a call run out of time or is gone from the bus.
    bool collect() {
        bool answered = true;
        for (auto& [pending, answer] : m_calls) {
            pending.waitForFinished();
            const QDBusMessage reply = pending.reply();
            if (reply.type() == QDBusMessage::ReplyMessage) {
                answer(reply.arguments());
                continue;
            }
            switch (QDBusError(reply).type()) {
            case QDBusError::NoReply:
            case QDBusError::Timeout:
            case QDBusError::TimedOut:
            case QDBusError::Disconnected:
            case QDBusError::ServiceUnknown:
                answered = false;
                break;
            default:
                break;
            }
        }
        m_calls.clear();
        return answered;
    }

private:
    QDBusConnection m_bus;
    int m_timeoutMs;
    std::vector<std::pair<QDBusPendingCall, Answer>> m_calls;
};

// What is read of an element, in parts that are read together.
enum Part : unsigned {
    structurePart = 1u << 0,  // role, children
    statesPart = 1u << 1,     // the state set
    labelsPart = 1u << 2,     // name, description
    interfacesPart = 1u << 3, // the interfaces it implements
    textPart = 1u << 4,       // the whole text (never of a password field)
    attributesPart = 1u << 5, // the object attributes (placeholder text)
    relationsPart = 1u << 6,  // the element it is labelled by
    extrasPart = 1u << 7,     // localized role name, accessible id
};

struct Node {
    ObjectRef ref;
    Node* parent = nullptr;
    // Whether the parent is known: from the children the element was found among, else once read.
    bool parentKnown = false;
    // Levels below the application; -1 for an element reached otherwise (a label, a parent).
    int depth = -1;
    bool isApplication = false;
    // Read with the fields (labels, text, attributes and relations come in the fields' steps).
    bool wanted = false;
    unsigned loaded = 0;

    AtspiRole role = ATSPI_ROLE_INVALID;
    std::optional<quint64> states;
    QList<Node*> children;
    std::optional<QString> name;
    std::optional<QString> description;
    QStringList interfaces;
    std::optional<QString> text;
    std::optional<QString> roleDescription;
    std::optional<QString> identifier;
    QHash<QString, QString> attributes;
    Node* labelledBy = nullptr;

    bool hasState(AtspiStateType state) const { return states && (*states >> unsigned(state)) & 1u; }
    bool isSecret() const { return role == ATSPI_ROLE_PASSWORD_TEXT; }
    // Roles whose elements always carry text: their text is read without asking for their interfaces.
    bool isTextRole() const {
        return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PARAGRAPH ||
               role == ATSPI_ROLE_TERMINAL;
    }
    bool hasText() const { return isTextRole() || interfaces.contains(u"org.a11y.atspi.Text"_s); }
    // No label of its own: its placeholder or a labelling element may have to stand in.
    bool isUnnamed() const {
        return (loaded & labelsPart) && name.value_or(QString()).isEmpty() && description.value_or(QString()).isEmpty();
    }
};

// One application's tree as read during one snapshot.
class Tree final : public std::enable_shared_from_this<Tree> {
public:
    Tree(const QDBusConnection& bus, int timeoutMs) : m_bus(bus), m_timeoutMs(timeoutMs) {}

    ElementRef application(const ObjectRef& ref) {
        Node* app = node(ref);
        app->isApplication = true;
        app->parentKnown = true;
        app->depth = 0;
        return element(app);
    }

    ElementRef element(Node* target);
    AttributeValue attribute(Node* target, const QString& name);
    // The application let a call run out of time or left the bus: the snapshot answers nothing more.
    bool isLost() const { return m_lost; }

    // Forgets what an event of the application says changed (`what`: the event's member name), so the next
    // question about it reads it again. An element never read has nothing to forget.
    void forget(const QString& service, const QString& path, const QString& what) {
        Node* changed = m_byKey.value(service + u'\n' + path);
        if (!changed)
            return;
        unsigned parts = ~0u;
        if (what == u"TextChanged"_s || what == u"TextAttributesChanged"_s)
            parts = textPart;
        else if (what == u"StateChanged"_s)
            parts = statesPart;
        else if (what == u"PropertyChange"_s)
            parts = labelsPart | extrasPart | attributesPart | relationsPart | textPart;
        else if (what == u"ChildrenChanged"_s)
            parts = structurePart;
        if (parts & structurePart)
            changed->children.clear();
        changed->loaded &= ~parts;
        // Toolkits tell of the element that gained the focus, not always of the one that lost it.
        if ((parts & statesPart) && m_lastFocused)
            m_lastFocused->loaded &= ~statesPart;
    }

private:
    Node* node(const ObjectRef& ref) {
        const QString key = ref.service + u'\n' + ref.path;
        if (Node* known = m_byKey.value(key))
            return known;
        Node& created = m_nodes.emplace_back();
        created.ref = ref;
        m_byKey.insert(key, &created);
        return &created;
    }

    // Makes sure `part` of `target` is read, in one step with the other elements that want it too.
    void ensure(unsigned part, Node* target) {
        // An element's first step reads its role and children as well: the other parts depend on its role.
        // The text of an element whose role does not tell comes one step after its interfaces.
        for (int steps = 0; steps < 3 && !m_lost && !(target->loaded & part); ++steps) {
            if (part == textPart && (target->loaded & interfacesPart)) {
                step(textPart, textPart, target);
            } else {
                const unsigned mask = (part & detailParts) ? detailParts : part;
                step(mask, mask | structurePart, target);
            }
        }
    }

    // The parts read together for the elements a reader of the window wants: their states (a text role's
    // kind), labels, interfaces and, when the role tells it has one, text.
    static constexpr unsigned detailParts = statesPart | labelsPart | interfacesPart | textPart;

    // Reads `targetMask` of `target`, and in the same step whatever else is bound to be asked for: the
    // structure of the elements found and not read yet, down to one level below the target; the details of
    // the wanted elements; and, when the step is about placeholders or labelling elements, those of the
    // wanted elements without a label of their own.
    void step(unsigned mask, unsigned targetMask, Node* target) {
        QList<std::pair<Node*, unsigned>> batch{{target, targetMask}};
        for (Node& other : m_nodes) {
            if (batch.size() >= AtspiBusReader::maxBatch)
                break;
            if (&other == target)
                continue;
            unsigned want = 0;
            if (other.depth >= 0 && target->depth >= 0 && other.depth <= target->depth + 1)
                want |= structurePart;
            if (other.wanted)
                want |= detailParts;
            if (other.wanted && other.isUnnamed())
                want |= mask & (attributesPart | relationsPart);
            if (want & ~other.loaded)
                batch.append({&other, want});
        }
        load(batch);
    }

    void loadAll(unsigned part, const QList<Node*>& nodes) {
        QList<std::pair<Node*, unsigned>> batch;
        for (Node* item : nodes) {
            if (item->loaded & part)
                continue;
            batch.append({item, part});
            if (batch.size() == AtspiBusReader::maxBatch) {
                load(batch);
                batch.clear();
            }
        }
        if (!batch.isEmpty())
            load(batch);
    }

    // One step: every call for every element sent at once, then the answers collected.
    void load(const QList<std::pair<Node*, unsigned>>& nodes) {
        if (m_lost)
            return;
        CallBatch batch(m_bus, m_timeoutMs);
        QHash<Node*, QList<ObjectRef>> found;
        QHash<Node*, ObjectRef> labels;
        QList<std::pair<Node*, unsigned>> done;
        for (const auto& [item, mask] : nodes) {
            unsigned todo = mask & ~item->loaded;
            const ObjectRef& ref = item->ref;
            const bool roleKnown = item->loaded & structurePart;
            if (todo & structurePart) {
                batch.call(ref, accessibleInterface, u"GetRole"_s, {}, [item](const QList<QVariant>& answer) {
                    const uint role = answer.value(0).toUInt();
                    item->role = role < uint(ATSPI_ROLE_LAST_DEFINED) ? AtspiRole(role) : ATSPI_ROLE_INVALID;
                });
                batch.call(ref, accessibleInterface, u"GetChildren"_s, {}, [item, &found](const QList<QVariant>& answer) {
                    found.insert(item, refsOf(answer.value(0)));
                });
            }
            if (todo & statesPart) {
                batch.call(ref, accessibleInterface, u"GetState"_s, {}, [item](const QList<QVariant>& answer) {
                    item->states = statesOf(answer.value(0));
                });
            }
            if (todo & labelsPart) {
                batch.property(ref, u"Name"_s, [item](const QList<QVariant>& answer) {
                    item->name = stringOf(propertyOf(answer.value(0)));
                });
                batch.property(ref, u"Description"_s, [item](const QList<QVariant>& answer) {
                    item->description = stringOf(propertyOf(answer.value(0)));
                });
            }
            // Until its role is known an element's interfaces and text wait for its next step.
            if (!roleKnown)
                todo &= ~(interfacesPart | textPart);
            if (todo & interfacesPart) {
                if (!item->isTextRole() && !item->isSecret()) {
                    batch.call(ref, accessibleInterface, u"GetInterfaces"_s, {}, [item](const QList<QVariant>& answer) {
                        item->interfaces = answer.value(0).toStringList();
                    });
                }
            }
            if (todo & textPart) {
                // The text of a password field is never asked for. Whether an element of another role has
                // text at all is known once its interfaces are.
                if (item->isSecret()) {
                } else if (item->isTextRole() || (item->loaded & interfacesPart)) {
                    if (item->hasText()) {
                        batch.call(ref, textInterface, u"GetText"_s, {0, -1}, [item](const QList<QVariant>& answer) {
                            item->text = stringOf(answer.value(0));
                        });
                    }
                } else {
                    todo &= ~textPart;
                }
            }
            if (todo & attributesPart) {
                batch.call(ref, accessibleInterface, u"GetAttributes"_s, {}, [item](const QList<QVariant>& answer) {
                    item->attributes = attributesOf(answer.value(0));
                });
            }
            if (todo & relationsPart) {
                batch.call(ref, accessibleInterface, u"GetRelationSet"_s, {},
                           [item, &labels](const QList<QVariant>& answer) {
                               if (const auto target = relationTarget(answer.value(0), ATSPI_RELATION_LABELLED_BY))
                                   labels.insert(item, *target);
                           });
            }
            if (todo & extrasPart) {
                batch.call(ref, accessibleInterface, u"GetLocalizedRoleName"_s, {}, [item](const QList<QVariant>& answer) {
                    item->roleDescription = stringOf(answer.value(0));
                });
                batch.property(ref, u"AccessibleId"_s, [item](const QList<QVariant>& answer) {
                    item->identifier = stringOf(propertyOf(answer.value(0)));
                });
            }
            done.append({item, todo});
        }
        if (!batch.collect())
            m_lost = true;
        for (const auto& [item, todo] : done)
            item->loaded |= todo;

        for (auto it = found.cbegin(); it != found.cend(); ++it)
            adoptChildren(it.key(), it.value());
        for (auto it = labels.cbegin(); it != labels.cend(); ++it) {
            Node* label = node(it.value());
            label->wanted = true;
            it.key()->labelledBy = label;
        }
    }

    void adoptChildren(Node* parent, const QList<ObjectRef>& refs) {
        // A text role is an input whichever of the two its states make it.
        const bool isField = isInputRole(mappedRole(parent->role));
        if (isField)
            parent->wanted = true;
        for (const ObjectRef& listed : refs) {
            if (parent->children.size() >= maxChildren)
                break;
            ObjectRef ref = listed;
            // An empty bus name stands for the parent's application.
            if (ref.service.isEmpty() && !ref.path.isEmpty())
                ref.service = parent->ref.service;
            if (ref.isNull())
                continue;
            Node* child = node(ref);
            if (child == parent)
                continue;
            if (!child->parentKnown) {
                child->parent = parent;
                child->parentKnown = true;
                child->depth = parent->depth >= 0 ? parent->depth + 1 : -1;
            }
            // The texts inside a field may stand for its value.
            if (isField)
                child->wanted = true;
            parent->children.append(child);
        }
    }

    static bool isInputRole(const QString& role) {
        return role == AXRole::TextField || role == AXRole::TextArea || role == AXRole::ComboBox ||
               role == AXRole::PopUpButton;
    }

    // Toolkits give one-line entries and multi-line editors the same text role (Qt, GTK 3) and tell them
    // apart by their states: GTK marks entries single-line, Qt marks only its multi-line editors.
    QString roleName(Node* item) {
        if (item->role == ATSPI_ROLE_TEXT)
            ensure(statesPart, item);
        if (item->role == ATSPI_ROLE_TEXT && item->states && !item->hasState(ATSPI_STATE_MULTI_LINE) &&
            (item->hasState(ATSPI_STATE_SINGLE_LINE) || item->hasState(ATSPI_STATE_EDITABLE)))
            return AXRole::TextField;
        return mappedRole(item->role);
    }

    // One call for one element, answered or not within the timeout.
    QList<QVariant> single(const ObjectRef& target, const QString& interface, const QString& method,
                           const QList<QVariant>& arguments = {}) {
        QList<QVariant> result;
        if (m_lost)
            return result;
        CallBatch batch(m_bus, m_timeoutMs);
        batch.call(target, interface, method, arguments, [&result](const QList<QVariant>& answer) { result = answer; });
        if (!batch.collect())
            m_lost = true;
        return result;
    }

    AttributeValue optionalString(const std::optional<QString>& value) {
        return value ? AttributeValue(*value) : AttributeValue();
    }

    AttributeValue parentOf(Node* target) {
        if (target->isApplication)
            return {};
        if (!target->parentKnown) {
            target->parentKnown = true;
            const QList<QVariant> answer = single(target->ref, propertiesInterface, u"Get"_s,
                                                  {accessibleInterface, u"Parent"_s});
            if (const auto argument = marshalled(propertyOf(answer.value(0)), u"(so)"_s)) {
                const ObjectRef ref = readRef(*argument);
                if (!ref.isNull())
                    target->parent = node(ref);
            }
        }
        Node* up = target->parent;
        if (!up)
            return {};
        if (!up->isApplication) {
            ensure(structurePart, up);
            // The chain ends at the application, as it does for the frontmost application's own element.
            if (up->role == ATSPI_ROLE_DESKTOP_FRAME || up->role == ATSPI_ROLE_INVALID)
                return {};
            up->isApplication = up->role == ATSPI_ROLE_APPLICATION;
        }
        return element(up);
    }

    // The window with the ACTIVE state (the one the user works in), else the first one.
    Node* activeWindow(Node* app) {
        ensure(structurePart, app);
        // The windows' titles are read with their states.
        for (Node* window : std::as_const(app->children))
            window->wanted = true;
        if (!app->children.isEmpty())
            ensure(statesPart, app->children.first());
        for (Node* window : std::as_const(app->children)) {
            if (window->hasState(ATSPI_STATE_ACTIVE))
                return window;
        }
        return app->children.value(0);
    }

    // Level by level through the active window for the element holding the keyboard focus. Subtrees that
    // manage their own descendants (long lists and tables) or are not showing are not entered.
    Node* focusedElement(Node* app) {
        Node* window = activeWindow(app);
        if (!window)
            return nullptr;
        QList<Node*> level{window};
        int budget = focusSearchBudget;
        for (int depth = 0; !level.isEmpty() && depth <= focusSearchDepth && budget > 0; ++depth) {
            if (level.size() > budget)
                level.resize(budget);
            budget -= int(level.size());
            loadAll(structurePart, level);
            loadAll(statesPart, level);
            for (Node* candidate : std::as_const(level)) {
                if (candidate->hasState(ATSPI_STATE_FOCUSED)) {
                    m_lastFocused = candidate;
                    // Its labels and those of its ancestors are read together.
                    for (Node* up = candidate; up && !up->isApplication; up = up->parent)
                        up->wanted = true;
                    // Everything that describes it comes in one step.
                    step(extrasPart, extrasPart | attributesPart | relationsPart | detailParts | structurePart,
                         candidate);
                    return candidate;
                }
            }
            QList<Node*> next;
            for (Node* candidate : std::as_const(level)) {
                if (depth > 0 && candidate->states &&
                    (candidate->hasState(ATSPI_STATE_MANAGES_DESCENDANTS) ||
                     !candidate->hasState(ATSPI_STATE_SHOWING)))
                    continue;
                next.append(candidate->children);
            }
            level = next;
        }
        return nullptr;
    }

    AttributeValue selectedText(Node* target) {
        if (!target->isTextRole())
            ensure(interfacesPart, target);
        if (!target->hasText())
            return {};
        const QList<QVariant> count = single(target->ref, textInterface, u"GetNSelections"_s);
        if (count.isEmpty())
            return {};
        if (count.value(0).toInt() <= 0)
            return QString();
        const QList<QVariant> range = single(target->ref, textInterface, u"GetSelection"_s, {0});
        if (range.size() < 2)
            return {};
        const QList<QVariant> text =
            single(target->ref, textInterface, u"GetText"_s, {range.value(0).toInt(), range.value(1).toInt()});
        return optionalString(text.isEmpty() ? std::nullopt : stringOf(text.value(0)));
    }

    QDBusConnection m_bus;
    int m_timeoutMs;
    bool m_lost = false;
    Node* m_lastFocused = nullptr;
    std::deque<Node> m_nodes;
    QHash<QString, Node*> m_byKey;
};

// One element of a snapshot, seen through the core's attribute names.
class BusElement final : public AccessibleElement {
public:
    BusElement(std::shared_ptr<Tree> tree, Node* node) : m_tree(std::move(tree)), m_node(node) {}
    AttributeValue attribute(const QString& name) override { return m_tree->attribute(m_node, name); }

private:
    std::shared_ptr<Tree> m_tree;
    Node* m_node;
};

ElementRef Tree::element(Node* target) {
    return target ? std::make_shared<BusElement>(shared_from_this(), target) : nullptr;
}

AttributeValue Tree::attribute(Node* target, const QString& name) {
    if (name == AXAttribute::Role) {
        ensure(structurePart, target);
        return roleName(target);
    }
    if (name == AXAttribute::Subrole) {
        ensure(structurePart, target);
        return target->isSecret() ? AttributeValue(AXRole::SecureTextField) : AttributeValue();
    }
    if (name == AXAttribute::Title) {
        ensure(labelsPart, target);
        return optionalString(target->name);
    }
    if (name == AXAttribute::Description) {
        ensure(labelsPart, target);
        return optionalString(target->description);
    }
    if (name == AXAttribute::RoleDescription) {
        ensure(extrasPart, target);
        return optionalString(target->roleDescription);
    }
    if (name == AXAttribute::Identifier) {
        ensure(extrasPart, target);
        return optionalString(target->identifier);
    }
    if (name == AXAttribute::Value || name == AXAttribute::SelectedText) {
        // A password field's value and selection are the secret itself.
        ensure(structurePart, target);
        if (target->isSecret())
            return {};
        if (name == AXAttribute::SelectedText)
            return selectedText(target);
        ensure(textPart, target);
        return optionalString(target->text);
    }
    if (name == AXAttribute::PlaceholderValue) {
        ensure(attributesPart, target);
        const auto it = target->attributes.constFind(u"placeholder-text"_s);
        return it == target->attributes.cend() ? AttributeValue() : AttributeValue(*it);
    }
    if (name == AXAttribute::Children) {
        ensure(structurePart, target);
        QList<ElementRef> list;
        list.reserve(target->children.size());
        for (Node* child : std::as_const(target->children))
            list.append(element(child));
        return list;
    }
    if (name == AXAttribute::Parent)
        return parentOf(target);
    if (name == AXAttribute::TitleUIElement) {
        ensure(relationsPart, target);
        return target->labelledBy ? AttributeValue(element(target->labelledBy)) : AttributeValue();
    }
    if (name == AXAttribute::FocusedWindow && target->isApplication) {
        Node* window = activeWindow(target);
        return window ? AttributeValue(element(window)) : AttributeValue();
    }
    if (name == AXAttribute::FocusedUIElement && target->isApplication) {
        Node* focused = focusedElement(target);
        return focused ? AttributeValue(element(focused)) : AttributeValue();
    }
    return {};
}

} // namespace

struct AtspiBusReader::KeptTree {
    std::shared_ptr<Tree> tree;
    quint64 generation = 0;
    QElapsedTimer age;
};

AtspiBusReader::AtspiBusReader(int callTimeoutMs) : m_callTimeoutMs(callTimeoutMs) {
    static std::atomic<int> readers{0};
    m_connectionName = u"pelio-accessibility-bus-%1"_s.arg(++readers);
}

AtspiBusReader::~AtspiBusReader() {
    if (m_connected)
        QDBusConnection::disconnectFromBus(m_connectionName);
}

// The accessibility bus: the address given in the environment, else the one org.a11y.Bus on the session bus
// hands out. Connected once, and again after the connection is lost.
std::optional<QDBusConnection> AtspiBusReader::bus() {
    if (m_connected) {
        QDBusConnection existing(m_connectionName);
        if (existing.isConnected())
            return existing;
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_connected = false;
        m_processes.clear();
    }
    QString address = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (address.isEmpty()) {
        const QDBusMessage request = QDBusMessage::createMethodCall(u"org.a11y.Bus"_s, u"/org/a11y/bus"_s,
                                                                    u"org.a11y.Bus"_s, u"GetAddress"_s);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(request, QDBus::Block, m_callTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage)
            address = reply.arguments().value(0).toString();
    }
    if (address.isEmpty())
        return std::nullopt;
    QDBusConnection connection = QDBusConnection::connectToBus(address, m_connectionName);
    if (!connection.isConnected()) {
        QDBusConnection::disconnectFromBus(m_connectionName);
        return std::nullopt;
    }
    m_connected = true;
    m_kept.clear();
    m_watch.watch(connection, m_callTimeoutMs);
    return connection;
}

ElementRef AtspiBusReader::applicationForProcess(qint64 pid) {
    QMutexLocker lock(&m_mutex);
    const auto connection = bus();
    if (!connection || pid <= 0)
        return nullptr;

    // The registry lists the applications; the bus tells each one's process.
    QList<ObjectRef> applications;
    CallBatch registry(*connection, m_callTimeoutMs);
    registry.call({u"org.a11y.atspi.Registry"_s, rootPath}, accessibleInterface, u"GetChildren"_s, {},
                  [&applications](const QList<QVariant>& answer) { applications = refsOf(answer.value(0)); });
    registry.collect();

    QSet<QString> listed;
    CallBatch processes(*connection, m_callTimeoutMs);
    for (const ObjectRef& app : std::as_const(applications)) {
        listed.insert(app.service);
        if (app.isNull() || m_processes.contains(app.service))
            continue;
        processes.call({u"org.freedesktop.DBus"_s, u"/org/freedesktop/DBus"_s}, u"org.freedesktop.DBus"_s,
                       u"GetConnectionUnixProcessID"_s, {app.service},
                       [this, service = app.service](const QList<QVariant>& answer) {
                           m_processes.insert(service, qint64(answer.value(0).toUInt()));
                       });
    }
    processes.collect();
    // Applications that left the bus are forgotten.
    m_processes.removeIf([&listed](const auto& entry) { return !listed.contains(entry.key()); });
    m_kept.removeIf([&listed](const auto& entry) { return !listed.contains(entry.key()); });

    for (const ObjectRef& app : std::as_const(applications)) {
        if (app.isNull() || m_processes.value(app.service) != pid)
            continue;
        // The changes are taken before the tree is read: one that comes during the read is forgotten at the
        // next one.
        const quint64 generation = m_watch.generation();
        const AtspiEventWatch::Changes changes = m_watch.take(app.service);
        const auto kept = m_kept.value(app.service);
        if (kept && m_watch.isWatching() && kept->generation == generation && !changes.everything &&
            !kept->tree->isLost() && kept->age.elapsed() < keepMs) {
            for (const auto& change : changes.changes)
                kept->tree->forget(app.service, change.path, change.what);
            return kept->tree->application(app);
        }
        auto fresh = std::make_shared<KeptTree>();
        fresh->tree = std::make_shared<Tree>(*connection, m_callTimeoutMs);
        fresh->generation = generation;
        fresh->age.start();
        m_kept.insert(app.service, fresh);
        return fresh->tree->application(app);
    }
    return nullptr;
}

} // namespace pelio::platform
