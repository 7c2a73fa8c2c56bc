#pragma once

#include <QByteArray>
#include <QList>

namespace pelio::test {

// An update feed document around `items` (the inner text of each <item>).
inline QByteArray appcastFeed(const QList<QByteArray>& items) {
    QByteArray feed = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss "
                      "version=\"2.0\">\n<channel><title>Releases</title>\n";
    for (const QByteArray& item : items)
        feed += "<item>" + item + "</item>\n";
    return feed + "</channel></rss>\n";
}

} // namespace pelio::test
