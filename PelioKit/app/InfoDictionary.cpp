#include "InfoDictionary.h"

#include <QFile>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace pelio {

const InfoDictionary& InfoDictionary::main() {
    static const InfoDictionary instance = [] {
        QFile file(u":/pelio/Info.json"_s);
        if (!file.open(QIODevice::ReadOnly))
            return InfoDictionary();
        return InfoDictionary(QJsonDocument::fromJson(file.readAll()).object());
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
    if (value && value->isEmpty())
        return std::nullopt;
    return value;
}

} // namespace pelio
