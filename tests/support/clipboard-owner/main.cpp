// A program that owns the clipboard (or the PRIMARY selection) the way a desktop application does, for the
// clipboard tests: an image of the given size (which Qt offers in every image format it can write, encoding
// each one on request), text, and optionally a format of its own of a given size. It prints "ready" once it
// owns the selection and "lost" when another program takes it; "quit" on standard input ends it. The tests
// stop it (SIGSTOP) to play an owner that hangs.
//
//   pelio-clipboard-owner [--primary] [--image WxH] [--text TEXT] [--extra BYTES]
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSocketNotifier>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto value = [&](const QString& name) {
        const qsizetype at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
    };
    const QClipboard::Mode mode = args.contains(QStringLiteral("--primary")) ? QClipboard::Selection
                                                                             : QClipboard::Clipboard;
    auto* data = new QMimeData;
    if (const QString size = value(QStringLiteral("--image")); !size.isEmpty()) {
        const QStringList parts = size.split(QLatin1Char('x'));
        QImage image(parts.value(0).toInt(), parts.value(1).toInt(), QImage::Format_RGB32);
        // A gradient, so that compressed encodings have work to do, as with a real screenshot.
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = qRgb(x % 256, y % 256, (x * y) % 256);
        }
        data->setImageData(image);
    }
    if (const QString text = value(QStringLiteral("--text")); !text.isEmpty())
        data->setText(text);
    if (const QString extra = value(QStringLiteral("--extra")); !extra.isEmpty())
        data->setData(QStringLiteral("application/x-pelio-extra"), QByteArray(extra.toInt(), 'e'));
    QGuiApplication::clipboard()->setMimeData(data, mode);
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [mode](QClipboard::Mode changed) {
        if (changed == mode && !(mode == QClipboard::Clipboard ? QGuiApplication::clipboard()->ownsClipboard()
                                                                 : QGuiApplication::clipboard()->ownsSelection())) {
            std::puts("lost");
            std::fflush(stdout);
        }
    });
    std::puts("ready");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        if (!std::fgets(line, sizeof line, stdin) || QByteArray(line).startsWith("quit"))
            app.quit();
    });
    return app.exec();
}
