/*
 * Parses an RSS update feed with a streaming reader, descending through rss, channel and item in
 * nested loops. Each loop reads child start elements and skips any it does not know, so unknown
 * markup of any depth is passed over. A document type declaration, a root other than rss, or a
 * reader error anywhere refuses the whole feed, even after items were read. Helpers then pick an
 * item's web page and the item with the highest parsed version.
 */
#include "Appcast.h"

#include "AppcastVersion.h"

#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {

QString elementText(QXmlStreamReader& xml) {
    // SkipChildElements makes a nested tag inside the element get skipped instead of raising a
    // reader error.
    return xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
}

void keepFirst(QString& field, const QString& value) {
    // The first non-empty value wins: a later duplicate never overwrites it, but an empty first
    // value counts as unset.
    if (field.isEmpty())
        field = value;
}

// Reads the enclosure's attributes; the element itself holds nothing of interest.
void readEnclosure(QXmlStreamReader& xml, AppcastItem& item, QString& version, QString& shortVersion) {
    const QXmlStreamAttributes attributes = xml.attributes();
    keepFirst(item.enclosureURL, attributes.value(u"url"_s).trimmed().toString());
    keepFirst(version, attributes.value(u"sparkle:version"_s).trimmed().toString());
    keepFirst(shortVersion, attributes.value(u"sparkle:shortVersionString"_s).trimmed().toString());
    // Leaves the reader on the enclosure's end element, so the item loop continues with the next
    // sibling.
    xml.skipCurrentElement();
}

AppcastItem readItem(QXmlStreamReader& xml) {
    AppcastItem item;
    // Versions on the enclosure count only where the item gives none of its own.
    QString enclosureVersion;
    QString enclosureShortVersion;
    while (xml.readNextStartElement()) {
        const QStringView name = xml.qualifiedName();
        if (name == u"title"_s)
            keepFirst(item.title, elementText(xml));
        else if (name == u"link"_s)
            keepFirst(item.link, elementText(xml));
        else if (name == u"sparkle:releaseNotesLink"_s)
            keepFirst(item.releaseNotesLink, elementText(xml));
        else if (name == u"sparkle:version"_s)
            keepFirst(item.version, elementText(xml));
        else if (name == u"sparkle:shortVersionString"_s)
            keepFirst(item.shortVersionString, elementText(xml));
        else if (name == u"enclosure"_s)
            readEnclosure(xml, item, enclosureVersion, enclosureShortVersion);
        else
            xml.skipCurrentElement(); // minimum system versions, descriptions, signatures…
    }
    // For example, an item with its own sparkle:version of 12 and an enclosure attribute of 11
    // keeps 12; without its own element it takes 11.
    keepFirst(item.version, enclosureVersion);
    keepFirst(item.shortVersionString, enclosureShortVersion);
    return item;
}

QList<AppcastItem> readChannel(QXmlStreamReader& xml) {
    QList<AppcastItem> items;
    while (xml.readNextStartElement()) {
        if (xml.qualifiedName() == u"item"_s)
            items.append(readItem(xml));
        else
            xml.skipCurrentElement();
    }
    return items;
}

AppcastParseResult refused(const QString& reason) {
    return {{}, reason};
}

} // namespace

bool isWebAddress(const QUrl& url) {
    return url.isValid() && !url.isRelative() && (url.scheme() == u"https"_s || url.scheme() == u"http"_s) &&
           !url.host().isEmpty();
}

QString AppcastItem::displayVersion() const {
    return shortVersionString.isEmpty() ? version : shortVersionString;
}

QUrl AppcastItem::downloadPage() const {
    for (const QString* candidate : {&link, &releaseNotesLink, &enclosureURL}) {
        const QUrl url(*candidate, QUrl::StrictMode);
        if (isWebAddress(url))
            return url;
    }
    return {};
}

AppcastParseResult parseAppcast(const QByteArray& feed) {
    QXmlStreamReader xml(feed);
    // The extensions are matched by their customary prefix, so a feed that uses it without declaring it
    // is still read.
    xml.setNamespaceProcessing(false);

    // Walks the prolog (XML declaration, comments, white space) up to the root; a DTD seen there
    // ends the parse at once.
    while (!xml.atEnd() && !xml.isStartElement()) {
        if (xml.readNext() == QXmlStreamReader::DTD)
            return refused(u"the feed declares a document type"_s);
    }
    // The reader's own message is passed on, for instance for input that is not XML.
    if (xml.hasError())
        return refused(xml.errorString());
    if (!xml.isStartElement() || xml.qualifiedName() != u"rss"_s)
        return refused(u"the feed is not an RSS document"_s);

    QList<AppcastItem> items;
    while (xml.readNextStartElement()) {
        if (xml.qualifiedName() == u"channel"_s)
            items.append(readChannel(xml));
        else
            xml.skipCurrentElement();
    }
    // Whatever follows the root must still be well-formed (comments, white space).
    while (!xml.atEnd())
        xml.readNext();
    // A feed whose trailing part is malformed returns no items at all, not the ones already read.
    if (xml.hasError())
        return refused(xml.errorString());
    return {std::move(items), std::nullopt};
}

std::optional<AppcastItem> newestAppcastItem(const QList<AppcastItem>& items) {
    const AppcastItem* newest = nullptr;
    std::optional<AppcastVersion> newestVersion;
    for (const AppcastItem& item : items) {
        const std::optional<AppcastVersion> version = AppcastVersion::parse(item.displayVersion());
        // Items whose version does not parse are skipped. The strict > keeps the earlier of equal
        // versions, so "1.2" followed by "1.2.0" yields the first.
        if (version && (!newestVersion || *version > *newestVersion)) {
            newest = &item;
            newestVersion = version;
        }
    }
    if (!newest)
        return std::nullopt;
    // Copied out because the pointer refers into the caller's list.
    return *newest;
}

} // namespace pelio
