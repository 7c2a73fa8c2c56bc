#pragma once

#include "account/SecretStore.h"

#include <QHash>

namespace pelio::test {

// A desktop keyring held in memory that can be switched to fail as a real one does: absent altogether (no
// secret service on the bus) or refusing (a locked keyring whose unlock prompt was denied). The real
// keyring of the test session is shared with other suites and cannot be locked for one test.
class ScriptedKeyring final : public SecretStore {
public:
    enum class Mode { working, refusing, absent };

    struct Shared {
        Mode mode = Mode::working;
        QHash<QString, QByteArray> entries;
        int reads = 0;
    };

    // Several stores (one per simulated run) may share one keyring.
    explicit ScriptedKeyring(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    QCoro::Task<std::optional<QByteArray>> read(QString name) override {
        ++m_shared->reads;
        failUnlessWorking();
        if (!m_shared->entries.contains(name))
            co_return std::nullopt;
        co_return m_shared->entries.value(name);
    }
    QCoro::Task<void> write(QString name, QByteArray secret) override {
        failUnlessWorking();
        m_shared->entries.insert(name, secret);
        co_return;
    }
    QCoro::Task<void> remove(QString name) override {
        failUnlessWorking();
        m_shared->entries.remove(name);
        co_return;
    }

private:
    void failUnlessWorking() const {
        if (m_shared->mode == Mode::refusing)
            throw SecretStoreError(QStringLiteral("the keyring is locked"));
        if (m_shared->mode == Mode::absent)
            throw SecretStoreError(QStringLiteral("no secret service"), true);
    }

    std::shared_ptr<Shared> m_shared;
};

} // namespace pelio::test
