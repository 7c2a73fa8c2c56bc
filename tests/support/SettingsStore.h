#pragma once

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

namespace pelio::test {

// A user-settings store in a temporary INI file, optionally starting from the given [General] lines
// ("showInDock=false\n…"), exactly as they would sit on disk.
class SettingsStore {
public:
    explicit SettingsStore(const QByteArray& generalLines = {}) {
        m_path = m_dir.filePath(QStringLiteral("settings.ini"));
        if (!generalLines.isEmpty()) {
            QFile file(m_path);
            if (file.open(QIODevice::WriteOnly)) {
                QByteArray content("[General]\n");
                content.append(generalLines);
                file.write(content);
            }
        }
        m_settings = std::make_unique<QSettings>(m_path, QSettings::IniFormat);
    }

    QSettings& settings() { return *m_settings; }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace pelio::test
