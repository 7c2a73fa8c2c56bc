#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace pelio {

// The application's build-time configuration (keys such as "PelioAPIBaseURL"), generated from the build's
// cache variables into a JSON resource. Components take a dictionary so that tests can hand in their own.
class InfoDictionary {
public:
    InfoDictionary() = default;
    explicit InfoDictionary(QJsonObject values) : m_values(std::move(values)) {}

    // The dictionary compiled into the application, read on first use by whichever thread asks first and
    // kept for the life of the process.
    static const InfoDictionary& main();

    // The value of `key`; absent when the key is missing or its value is not a string.
    std::optional<QString> string(const QString& key) const;
    // As string(), but an empty value counts as absent too.
    std::optional<QString> nonEmptyString(const QString& key) const;

private:
    QJsonObject m_values;
};

} // namespace pelio
