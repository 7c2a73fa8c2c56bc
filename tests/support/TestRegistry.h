#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <vector>

namespace pelio::test {

// Each suite executable holds several Qt Test classes; they register here and the shared main runs them all.
using TestFactory = std::function<std::unique_ptr<QObject>()>;
std::vector<std::pair<const char*, TestFactory>>& testRegistry();

struct TestRegistration {
    TestRegistration(const char* name, TestFactory factory) { testRegistry().emplace_back(name, std::move(factory)); }
};

} // namespace pelio::test

#define PELIO_TEST(Class)                                                                                          \
    static const ::pelio::test::TestRegistration pelioTestRegistration_##Class(                                    \
        #Class, [] { return std::unique_ptr<QObject>(new Class); });
