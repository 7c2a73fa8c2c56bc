// A small application window with labelled fields, for the tests of the accessibility and text-insertion
// adapters. It is driven through lines on standard input and answers on standard output:
//   focus <field>                  give <field> the keyboard focus
//   select <field> <start> <count> select part of <field>'s text
//   text <field>                   answer "text <field>=<value>" (line breaks as \n)
//   quit
// Fields: subject, message, password, priority, and extra1…extraN (--extra N, in boxes of ten). It prints
// "ready" once its window is shown and active.
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextStream>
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

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(u"Pelio Target"_s);
    app.setDesktopFileName(u"org.pelio.TargetWindow"_s);
    int extra = 0;
    QString password = u"correct horse battery staple"_s;
    const QStringList args = app.arguments();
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
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTextStream in(stdin);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        const QString line = in.readLine();
        if (line.isNull() || line == u"quit"_s) {
            app.quit();
            return;
        }
        const QStringList words = line.split(u' ', Qt::SkipEmptyParts);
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
            if (auto* edit = qobject_cast<QLineEdit*>(field))
                edit->setSelection(words[2].toInt(), words[3].toInt());
            say(u"selected "_s + words[1]);
        } else if (words[0] == u"text"_s) {
            say(u"text "_s + words[1] + u'=' + valueOf(field).replace(u'\n', u"\\n"_s));
        }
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
