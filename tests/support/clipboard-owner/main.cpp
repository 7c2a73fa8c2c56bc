// A program that owns the clipboard (or the PRIMARY selection) the way a desktop application does, for the
// clipboard tests and the clipboard benchmark: an image of the given size (which Qt offers in every image
// format it can write, encoding each one on request), text, optionally a format of its own of a given size,
// and any further target names to offer (--offer, repeatable; offered with a few bytes of data).
//
// It prints "ready" once it owns the selection ("refused" when the X server keeps refusing it), "lost" when
// another program takes it, and "asked TARGET" for each conversion another program asks of it, before
// answering it. With --stop-at TARGET it stops itself (SIGSTOP) right after printing that it was asked for
// TARGET, so that the asking program waits for an answer that only comes once the process is continued: an
// owner that takes its time to encode. "quit" on standard input ends it; "take" makes it take the selection
// again (and print "ready"). The tests also stop it from outside to play an owner that hangs.
//
//   pelio-clipboard-owner [--primary] [--image WxH] [--text TEXT] [--extra BYTES] [--offer NAME]…
//                         [--stop-at TARGET]
//
// With --read it owns nothing: it reads the clipboard (or PRIMARY) through the toolkit as any application
// does, prints "formats F1 F2 …", "image WxH" when there is an image, "text TEXT" when there is text, then
// "done", and exits.
#include <QAbstractNativeEventFilter>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <unistd.h>

#include <xcb/xcb.h>

using namespace Qt::StringLiterals;

namespace {

void say(const QByteArray& line) {
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray atomName(xcb_connection_t* connection, xcb_atom_t atom) {
    xcb_get_atom_name_reply_t* reply =
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr);
    if (!reply)
        return QByteArray::number(atom);
    const QByteArray name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
    std::free(reply);
    return name;
}

// Sees each conversion request before the toolkit answers it.
class RequestRecorder final : public QAbstractNativeEventFilter {
public:
    RequestRecorder(xcb_connection_t* connection, QByteArray stopAt)
        : m_connection(connection), m_stopAt(std::move(stopAt)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The X server tells the owner itself when another program takes the selection (the toolkit's own
        // notice of the change depends on the times the two programs gave).
        if ((event->response_type & 0x7f) == XCB_SELECTION_CLEAR)
            say("lost");
        if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST)
            return false;
        const auto* request = static_cast<const xcb_selection_request_event_t*>(message);
        const QByteArray target = atomName(m_connection, request->target);
        say("asked " + target);
        if (!m_stopAt.isEmpty() && target == m_stopAt)
            ::raise(SIGSTOP);
        return false;
    }

private:
    xcb_connection_t* m_connection;
    QByteArray m_stopAt;
};

// Whether this program's connection owns `selection` on the X server.
bool owns(xcb_connection_t* connection, xcb_atom_t selection) {
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!reply)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const bool owned =
        reply->owner != XCB_NONE && (reply->owner & ~setup->resource_id_mask) == setup->resource_id_base;
    std::free(reply);
    return owned;
}

xcb_atom_t selectionAtom(xcb_connection_t* connection, QClipboard::Mode mode) {
    if (mode == QClipboard::Selection)
        return XCB_ATOM_PRIMARY;
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 9, "CLIPBOARD"), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

int read(QClipboard::Mode mode) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (data) {
        say("formats " + data->formats().join(u' ').toUtf8());
        if (data->hasImage()) {
            const QImage image = qvariant_cast<QImage>(data->imageData());
            say("image " + QByteArray::number(image.width()) + 'x' + QByteArray::number(image.height()));
        }
        if (data->hasText())
            say("text " + data->text().toUtf8());
    }
    say("done");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto value = [&](const QString& name) {
        const qsizetype at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
    };
    const QClipboard::Mode mode =
        args.contains(u"--primary"_s) ? QClipboard::Selection : QClipboard::Clipboard;
    if (args.contains(u"--read"_s))
        return read(mode);

    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) {
        std::fputs("pelio-clipboard-owner: needs the xcb platform\n", stderr);
        return 2;
    }
    RequestRecorder recorder(x11->connection(), value(u"--stop-at"_s).toLatin1());
    app.installNativeEventFilter(&recorder);

    QImage image;
    if (const QString size = value(u"--image"_s); !size.isEmpty()) {
        const QStringList parts = size.split(u'x');
        image = QImage(parts.value(0).toInt(), parts.value(1).toInt(), QImage::Format_RGB32);
        // Gradients with fine detail in one channel, so that the encodings are megabytes, as with a photo
        // on the screen: the pixel at (x, y) is (x % 256, y % 256, its hash's low byte).
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                quint32 hash = quint32(x) * 2654435761u ^ quint32(y) * 2246822519u;
                hash ^= hash >> 15;
                line[x] = qRgb(x % 256, y % 256, int(hash & 0xff));
            }
        }
    }
    const QString text = value(u"--text"_s);
    const QString extra = value(u"--extra"_s);
    QStringList offered;
    for (qsizetype at = args.indexOf(u"--offer"_s); at >= 0 && at + 1 < args.size();
         at = args.indexOf(u"--offer"_s, at + 2))
        offered.append(args[at + 1]);
    // Takes the selection (again): the toolkit owns a fresh copy of the contents each time. It gives the X
    // server the time of the last event it has seen, which the server refuses when the selection changed
    // later than that: the notices still queued are seen first, and a refused attempt is made again.
    const xcb_atom_t selection = selectionAtom(x11->connection(), mode);
    int attempts = 0;
    std::function<void()> take = [&] {
        QCoreApplication::processEvents();
        auto* data = new QMimeData;
        if (!image.isNull())
            data->setImageData(image);
        if (!text.isEmpty())
            data->setText(text);
        if (!extra.isEmpty())
            data->setData(u"application/x-pelio-extra"_s, QByteArray(extra.toInt(), 'e'));
        for (const QString& name : std::as_const(offered))
            data->setData(name, "offered");
        QGuiApplication::clipboard()->setMimeData(data, mode);
        if (owns(x11->connection(), selection)) {
            attempts = 0;
            say("ready");
        } else if (++attempts < 100) {
            QTimer::singleShot(10, &app, take);
        } else {
            say("refused");
        }
    };
    take();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        if (!std::fgets(line, sizeof line, stdin) || QByteArray(line).startsWith("quit"))
            app.quit();
        else if (QByteArray(line).startsWith("take"))
            take();
    });
    return app.exec();
}
