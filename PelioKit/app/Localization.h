#pragma once

#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

namespace pelio {

// The application's string tables: texts looked up by dotted key ("error.voiceUnavailable"). Placeholders
// "%@" in a text take the arguments in order.
class Localization {
public:
    using Table = QHash<QString, QString>;

    // `preferred` is the table of the user's language, `base` the English table consulted when it lacks a key.
    Localization(Table preferred, Table base);

    // The tables for `locale`, read from the application's resources.
    static Localization forLocale(const QLocale& locale);
    // The tables of the system locale, resolved once by whichever thread asks first.
    static const Localization& shared();

    // The text for `key`; without an entry, `fallback` when given, else the key itself. Arguments fill the
    // "%@" placeholders of whichever of those is used.
    QString text(const QString& key, const std::optional<QString>& fallback = std::nullopt,
                 const QStringList& arguments = {}) const;

    bool contains(const QString& key) const;

    // Reads one table resource (":/pelio/strings/en.json"); a missing or broken table is empty.
    static Table loadTable(const QString& resourcePath);
    // The table name serving `locale`: "zh_Hant" (Taiwan, Hong Kong, Macau, Traditional script),
    // "zh_Hans" (other Chinese), else "en".
    static QString tableName(const QLocale& locale);

private:
    Table m_preferred;
    Table m_base;
};

// Replaces each "%@" of `format` with the next argument; surplus placeholders stay as they are.
QString fillPlaceholders(const QString& format, const QStringList& arguments);

// Shorthand for Localization::shared().text(...).
QString localized(const QString& key, const std::optional<QString>& fallback = std::nullopt,
                  const QStringList& arguments = {});

} // namespace pelio
