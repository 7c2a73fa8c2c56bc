/*
 * Picks the string tables for a locale, loads them from the application's JSON resources, and
 * resolves texts by trying the user's table, then English, then a fallback or the key itself.
 * Placeholder filling is a separate free function that text() applies to whichever string is
 * found.
 */
#include "Localization.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace pelio {

Localization::Localization(Table preferred, Table base) : m_preferred(std::move(preferred)), m_base(std::move(base)) {}

// Script is tested before territory, so Simplified-script Chinese in Taiwan gives "zh_Hans"; only
// a locale with neither Chinese script falls through to the territory switch.
QString Localization::tableName(const QLocale& locale) {
    // Cantonese is written in Chinese characters; its speakers read the Chinese tables.
    if (locale.language() != QLocale::Chinese && locale.language() != QLocale::Cantonese)
        return u"en"_s;
    if (locale.script() == QLocale::TraditionalChineseScript)
        return u"zh_Hant"_s;
    if (locale.script() == QLocale::SimplifiedChineseScript)
        return u"zh_Hans"_s;
    switch (locale.territory()) {
    case QLocale::Taiwan:
    case QLocale::HongKong:
    case QLocale::Macao:
        return u"zh_Hant"_s;
    default:
        return u"zh_Hans"_s;
    }
}

Localization::Table Localization::loadTable(const QString& resourcePath) {
    Table table;
    QFile file(resourcePath);
    if (!file.open(QIODevice::ReadOnly))
        return table;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Non-string values in the table file are skipped silently instead of being converted.
        if (it.value().isString())
            table.insert(it.key(), it.value().toString());
    }
    return table;
}

Localization Localization::forLocale(const QLocale& locale) {
    const QString name = tableName(locale);
    Table base = loadTable(u":/pelio/strings/en.json"_s);
    // For English only the base table is loaded, and the empty preferred table makes every lookup
    // fall through to it.
    Table preferred = name == u"en"_s ? Table() : loadTable(u":/pelio/strings/"_s + name + u".json"_s);
    return Localization(std::move(preferred), std::move(base));
}

const Localization& Localization::shared() {
    // A function-local static is initialised exactly once, also when several threads ask at the same moment.
    static const Localization instance = forLocale(QLocale::system());
    return instance;
}

QString Localization::text(const QString& key, const std::optional<QString>& fallback,
                           const QStringList& arguments) const {
    QString format;
    // Lookup order is the preferred table, then the English table, then the fallback, then the
    // key; placeholders are filled in whichever one wins.
    if (auto it = m_preferred.constFind(key); it != m_preferred.cend())
        format = *it;
    else if (auto base = m_base.constFind(key); base != m_base.cend())
        format = *base;
    else
        format = fallback.value_or(key);
    return fillPlaceholders(format, arguments);
}

bool Localization::contains(const QString& key) const { return m_preferred.contains(key) || m_base.contains(key); }

QString fillPlaceholders(const QString& format, const QStringList& arguments) {
    // With no arguments the format comes back untouched, "%@" included.
    if (arguments.isEmpty())
        return format;
    QString result;
    result.reserve(format.size() + 32);
    qsizetype from = 0;
    qsizetype next = 0;
    // Trace: "%@ has %@ items" with ["Inbox"] gives "Inbox has %@ items"; with three arguments and
    // two placeholders the third is dropped.
    while (next < arguments.size()) {
        const qsizetype at = format.indexOf(u"%@"_s, from);
        if (at < 0)
            break;
        result += QStringView(format).mid(from, at - from);
        result += arguments.at(next++);
        // Searching resumes in the format after the placeholder, so an argument that itself
        // contains "%@" is never substituted again.
        from = at + 2;
    }
    result += QStringView(format).mid(from);
    return result;
}

QString localized(const QString& key, const std::optional<QString>& fallback, const QStringList& arguments) {
    return Localization::shared().text(key, fallback, arguments);
}

} // namespace pelio
