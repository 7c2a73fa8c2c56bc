// A small application window with labelled fields, for the tests of the accessibility and text-insertion
// adapters. It is driven through lines on standard input and answers on standard output:
//   focus <field>                  give <field> the keyboard focus
//   select <field> <start> <count> select part of <field>'s text
//   text <field>                   answer "text <field>=<value>" (line breaks as \n)
//   set <field> <text…>            replace <field>'s text (the rest of the line, may be empty), cursor at
//                                  its end; answers "set <field>"
//   selection <field>              answer "selection <field>=<selected text>"
//   quit
// Fields: subject, message, password, priority, and extra1…extraN (--extra N, in boxes of ten). It prints
// "ready" once its window is shown and active.
//
// With --report-changes it also reports, unasked, what happens to it, each with the wall-clock time in
// milliseconds since the epoch at which its event loop saw it (so a test can time a key release against
// the text arriving):
//   changed <field> <ms> <text>    a text field's text changed (line breaks as \n)
//   clipboard <ms>                 the clipboard changed owner or contents
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

void say(const QString& line) {
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

QString valueOf(QWidget* widget) {
    if (auto* line = qobject_cast<QLineEdit*>(widget))
        return line->text();
    if (auto* text = qobject_cast<QPlainTextEdit*>(widget))
        return text->toPlainText();
    if (auto* combo = qobject_cast<QComboBox*>(widget))
        return combo->currentText();
    return {};
}

QString oneLine(QString text) {
    return text.replace(u'\n', u"\\n"_s);
}

QString now() {
    return QString::number(QDateTime::currentMSecsSinceEpoch());
}

void reportChange(const QString& field, const QString& text) {
    say(u"changed "_s + field + u' ' + now() + u' ' + oneLine(text));
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(u"Pelio Target"_s);
    app.setDesktopFileName(u"org.pelio.TargetWindow"_s);
    int extra = 0;
    QString password = u"correct horse battery staple"_s;
    const QStringList args = app.arguments();
    const bool reportChanges = args.contains(u"--report-changes"_s);
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--extra"_s)
            extra = args[i + 1].toInt();
        else if (args[i] == u"--password"_s)
            password = args[i + 1];
    }

    QWidget window;
    window.setWindowTitle(u"Compose — Pelio Target"_s);
    auto* form = new QFormLayout(&window);
    auto addField = [&](const QString& name, const QString& label, QWidget* field) {
        field->setObjectName(name);
        auto* caption = new QLabel(label, &window);
        caption->setBuddy(field);
        form->addRow(caption, field);
    };
    auto* subject = new QLineEdit(u"Quarterly report"_s, &window);
    subject->setPlaceholderText(u"What is it about?"_s);
    addField(u"subject"_s, u"Subject"_s, subject);
    auto* message = new QPlainTextEdit(u"Dear team,\nthe numbers are in."_s, &window);
    message->setAccessibleDescription(u"Message body"_s);
    addField(u"message"_s, u"Message"_s, message);
    auto* secret = new QLineEdit(password, &window);
    secret->setEchoMode(QLineEdit::Password);
    addField(u"password"_s, u"Password"_s, secret);
    auto* priority = new QComboBox(&window);
    priority->addItems({u"Normal"_s, u"High"_s});
    addField(u"priority"_s, u"Priority"_s, priority);
    // Extra fields come in boxes of ten, side by side, so that every one of them is within the few levels
    // and the first children that a reader of the window looks at.
    auto* boxes = new QGridLayout;
    form->addRow(boxes);
    QFormLayout* box = nullptr;
    for (int i = 1; i <= extra; ++i) {
        if ((i - 1) % 10 == 0) {
            const int number = (i - 1) / 10;
            auto* group = new QGroupBox(u"More fields %1"_s.arg(number + 1), &window);
            box = new QFormLayout(group);
            boxes->addWidget(group, number / 5, number % 5);
        }
        auto* field = new QLineEdit(u"value %1"_s.arg(i), box->parentWidget());
        field->setObjectName(u"extra%1"_s.arg(i));
        auto* caption = new QLabel(u"Extra field %1"_s.arg(i), box->parentWidget());
        caption->setBuddy(field);
        box->addRow(caption, field);
    }

    auto find = [&](const QString& name) { return window.findChild<QWidget*>(name); };
    if (reportChanges) {
        for (QLineEdit* line : window.findChildren<QLineEdit*>()) {
            if (line->echoMode() != QLineEdit::Normal)
                continue; // a password's text is not repeated
            QObject::connect(line, &QLineEdit::textChanged, line,
                             [line](const QString& text) { reportChange(line->objectName(), text); });
        }
        QObject::connect(message, &QPlainTextEdit::textChanged, message,
                         [message] { reportChange(u"message"_s, message->toPlainText()); });
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, &app,
                         [] { say(u"clipboard "_s + now()); });
    }
    auto handle = [&](const QString& line) {
        if (line == u"quit"_s) {
            app.quit();
            return;
        }
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
        if (words.size() == 1 && words[0] == u"sync"_s) {
            // Answered after the events that reached the window before this line have been handled.
            QTimer::singleShot(0, &app, [] { say(u"synced"_s); });
            return;
        }
        if (words.size() < 2)
            return;
        QWidget* field = find(words[1]);
        if (!field) {
            say(u"unknown "_s + words[1]);
            return;
        }
        if (words[0] == u"focus"_s) {
            window.activateWindow();
            field->setFocus(Qt::OtherFocusReason);
            say(u"focused "_s + words[1]);
        } else if (words[0] == u"select"_s && words.size() == 4) {
            const int start = words[2].toInt();
            const int count = words[3].toInt();
            if (auto* edit = qobject_cast<QLineEdit*>(field)) {
                edit->setSelection(start, count);
            } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
                QTextCursor cursor = plain->textCursor();
                cursor.setPosition(start);
                cursor.setPosition(start + count, QTextCursor::KeepAnchor);
                plain->setTextCursor(cursor);
            } else {
                say(u"unselectable "_s + words[1]);
                return;
            }
            say(u"selected "_s + words[1]);
        } else if (words[0] == u"text"_s) {
            say(u"text "_s + words[1] + u'=' + oneLine(valueOf(field)));
        } else if (words[0] == u"set"_s) {
            // The text is everything after "set <field> ", blanks included.
            const QString prefix = u"set "_s + words[1];
            const QString text = line.size() > prefix.size() ? line.mid(prefix.size() + 1) : QString();
            if (auto* edit = qobject_cast<QLineEdit*>(field)) {
                edit->setText(text);
            } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
                plain->setPlainText(text);
                plain->moveCursor(QTextCursor::End);
            }
            say(u"set "_s + words[1]);
        } else if (words[0] == u"selection"_s) {
            QString selected;
            if (auto* edit = qobject_cast<QLineEdit*>(field))
                selected = edit->selectedText();
            else if (auto* plain = qobject_cast<QPlainTextEdit*>(field))
                selected = plain->textCursor().selectedText();
            say(u"selection "_s + words[1] + u'=' + oneLine(selected));
        }
    };
    // Commands are read a whole line at a time, however the writer's lines arrive in pieces or together.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, count);
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(newline));
            pending.remove(0, newline + 1);
            handle(line);
        }
        if (pending.size() > 1024 * 1024)
            pending.clear(); // no command is that long
    });

    window.show();
    window.activateWindow();
    subject->setFocus();
    QTimer ready;
    ready.setInterval(20);
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && subject->hasFocus()) {
            ready.stop();
            say(u"ready"_s);
        }
    });
    ready.start();
    return app.exec();
}
