#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace pelio {

// One release offered by an update feed. Texts are as the feed wrote them, trimmed; nothing is checked
// until it is used.
struct AppcastItem {
    QString title;
    // The release's build version and its version for people ("sparkle:version",
    // "sparkle:shortVersionString"), from the item's own elements or else its enclosure's attributes.
    QString version;
    QString shortVersionString;
    QString link;             // <link>: the release's web page
    QString releaseNotesLink; // <sparkle:releaseNotesLink>
    QString enclosureURL;     // <enclosure url="…">: the download itself

    // The version compared with the application's own (which is a version for people): the short version
    // string when the item has one, else its version.
    QString displayVersion() const;

    // The web page where the user gets this release: the first of the link, the release notes and the
    // enclosure's address that is an absolute http or https address with a host. Empty when none is: no
    // other kind of address (file:, javascript:, data:, a relative path…) is ever offered for opening.
    QUrl downloadPage() const;
};

struct AppcastParseResult {
    QList<AppcastItem> items;
    // Why the feed could not be read; the items are then empty.
    std::optional<QString> error;
};

// Reads an update feed: an RSS 2.0 document whose <rss><channel> holds one <item> per release, with the
// appcast extensions under the "sparkle:" prefix. Unknown elements are skipped; a document that is not
// well-formed XML, has another root, or carries a document type declaration (the only way to declare
// entities) is refused as a whole.
AppcastParseResult parseAppcast(const QByteArray& feed);

// Whether `url` is an absolute http or https address with a host: the only kind of address the updater
// fetches or opens.
bool isWebAddress(const QUrl& url);

// The item with the highest readable version (the first of equals). Absent when no item has one.
std::optional<AppcastItem> newestAppcastItem(const QList<AppcastItem>& items);

} // namespace pelio
