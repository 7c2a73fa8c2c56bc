#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace pelio::test {

// Each suite executable holds several Qt Test classes; they register here and the shared main runs them all.
using TestFactory = std::function<std::unique_ptr<QObject>()>;
struct RegisteredTest {
    const char* name;
    TestFactory factory;
    // Run only when `-class` names it (a class another test starts in a process of its own).
    bool onRequestOnly = false;
};
std::vector<RegisteredTest>& testRegistry();

struct TestRegistration {
    TestRegistration(const char* name, TestFactory factory, bool onRequestOnly = false) {
        testRegistry().push_back({name, std::move(factory), onRequestOnly});
    }
};

} // namespace pelio::test

#define PELIO_TEST(Class)                                                                                          \
    static const ::pelio::test::TestRegistration pelioTestRegistration_##Class(                                    \
        #Class, [] { return std::unique_ptr<QObject>(new Class); });

#define PELIO_TEST_ON_REQUEST(Class)                                                                               \
    static const ::pelio::test::TestRegistration pelioTestRegistration_##Class(                                    \
        #Class, [] { return std::unique_ptr<QObject>(new Class); }, true);
