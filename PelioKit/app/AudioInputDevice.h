#pragma once

#include <QString>

namespace pelio {

// One microphone of the device catalogue.
struct AudioInputDevice {
    QString id;
    QString uid; // stable across reconnections
    QString name;
    bool isBuiltIn = false;

    bool operator==(const AudioInputDevice&) const = default;
};

} // namespace pelio
