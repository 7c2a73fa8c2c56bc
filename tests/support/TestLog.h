/*
 * Collects log lines while an instance lives by installing an observer through
 * core::setLogObserver; the destructor restores the replaced observer, so nested instances must
 * end in reverse order.
 */
#pragma once

#include "core/Log.h"

#include <QStringList>

namespace pelio::test {

// Collects the diagnostic lines written while it lives.
class TestLog {
public:
    TestLog() {
        m_previous = core::setLogObserver([this](const QString& line) { m_lines.append(line); });
    }
    ~TestLog() { core::setLogObserver(std::move(m_previous)); }
    // Not copyable: the installed observer captures `this`, so a copy would never receive lines.
    TestLog(const TestLog&) = delete;
    TestLog& operator=(const TestLog&) = delete;

    const QStringList& lines() const { return m_lines; }
    bool contains(const QString& line) const { return m_lines.contains(line); }
    void clear() { m_lines.clear(); }

private:
    QStringList m_lines;
    core::LogObserver m_previous;
};

} // namespace pelio::test
