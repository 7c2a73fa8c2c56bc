#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

namespace pelio::platform {

class AccessibleElement;
using ElementRef = std::shared_ptr<AccessibleElement>;

// What reading one attribute answers: nothing (absent, an error, a timeout or a value of another kind),
// a string, an element or a list of elements.
using AttributeValue = std::variant<std::monostate, QString, ElementRef, QList<ElementRef>>;

// The attribute vocabulary the core reads; each platform maps its own accessibility model onto it.
namespace AXAttribute {
inline const QString Role = QStringLiteral("AXRole");
inline const QString Subrole = QStringLiteral("AXSubrole");
inline const QString RoleDescription = QStringLiteral("AXRoleDescription");
inline const QString Title = QStringLiteral("AXTitle");
inline const QString Description = QStringLiteral("AXDescription");
inline const QString Value = QStringLiteral("AXValue");
inline const QString PlaceholderValue = QStringLiteral("AXPlaceholderValue");
inline const QString Identifier = QStringLiteral("AXIdentifier");
inline const QString TitleUIElement = QStringLiteral("AXTitleUIElement");
inline const QString Children = QStringLiteral("AXChildren");
inline const QString Parent = QStringLiteral("AXParent");
inline const QString FocusedWindow = QStringLiteral("AXFocusedWindow");
inline const QString FocusedUIElement = QStringLiteral("AXFocusedUIElement");
inline const QString SelectedText = QStringLiteral("AXSelectedText");
} // namespace AXAttribute

namespace AXRole {
inline const QString TextField = QStringLiteral("AXTextField");
inline const QString TextArea = QStringLiteral("AXTextArea");
inline const QString ComboBox = QStringLiteral("AXComboBox");
inline const QString PopUpButton = QStringLiteral("AXPopUpButton");
// A field whose value is a secret (a password): its value and selection are never to be read.
inline const QString SecureTextField = QStringLiteral("AXSecureTextField");
// The subrole of a text area that is a terminal (also one embedded in another application, such as an
// editor's terminal panel): it is pasted into and copied from as a terminal is.
inline const QString Terminal = QStringLiteral("AXTerminal");
} // namespace AXRole

// One node of another application's accessibility tree.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    virtual AttributeValue attribute(const QString& name) = 0;
};

// The application that has the keyboard focus.
struct FrontmostApplication {
    std::optional<QString> localizedName;
    std::optional<QString> bundleIdentifier;
    qint64 processIdentifier = 0;
    // A terminal emulator: copy and paste shortcuts differ, and a copy shortcut would interrupt its program.
    bool isTerminal = false;
    // The display connection the application's windows belong to (selection owners are compared with it).
    std::optional<quint64> displayClient;
    // The application's accessibility element (AXFocusedWindow, AXFocusedUIElement); null when the
    // application is not on the accessibility bus.
    ElementRef element;
};

class AccessibilityBridge {
public:
    virtual ~AccessibilityBridge() = default;
    virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
    // Whether other applications' accessibility trees can be read at all.
    virtual bool isTrusted() = 0;
    // Asks the desktop to let this application read them (switches the accessibility bus on).
    virtual void requestTrust() = 0;
};

} // namespace pelio::platform
