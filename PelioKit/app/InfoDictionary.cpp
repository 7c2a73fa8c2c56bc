/*
 * Builds the process-wide configuration dictionary from a bundled JSON resource, lets an optional
 * external JSON file override individual keys, and answers typed string lookups from it.
 * Unreadable files count as empty objects.
 */
#include "InfoDictionary.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {
QJsonObject readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // At most 1 MiB is read; a larger file is cut off, fails to parse, and yields an empty object,
    // as a non-object JSON document does too.
    return QJsonDocument::fromJson(file.read(1024 * 1024)).object();
}
} // namespace

const InfoDictionary& InfoDictionary::main() {
    static const InfoDictionary instance = [] {
        QJsonObject values = readObject(u":/pelio/Info.json"_s);
        // A self-hosted backend, or a test's, without rebuilding: the keys of a JSON file named by
        // PELIO_CONFIG_FILE replace the built-in ones.
        const QString overrides = qEnvironmentVariable("PELIO_CONFIG_FILE");
        // Overrides are per top-level key: a nested object in the file replaces the built-in one
        // wholesale, and keys absent from the file keep their built-in values.
        if (!overrides.isEmpty()) {
            const QJsonObject replaced = readObject(overrides);
            for (auto it = replaced.begin(); it != replaced.end(); ++it)
                values.insert(it.key(), it.value());
        }
        return InfoDictionary(values);
    }();
    return instance;
}

std::optional<QString> InfoDictionary::string(const QString& key) const {
    const QJsonValue value = m_values.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> InfoDictionary::nonEmptyString(const QString& key) const {
    auto value = string(key);
    // A present but empty value is turned into absent here.
    if (value && value->isEmpty())
        return std::nullopt;
    return value;
}

} // namespace pelio
