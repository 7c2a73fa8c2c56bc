#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <compare>
#include <optional>

namespace pelio {

// A release number as update feeds and the application write it: dotted numbers ("1.10.2"), optionally
// led by "v", optionally followed by a pre-release label ("1.2-beta.3", "1.2b3", "2.0rc1") and by build
// metadata after "+", which does not take part in comparisons.
//
// Numbers compare as numbers of any length (1.10 > 1.9), missing numbers count as zero ("1.2" == "1.2.0"),
// and a pre-release comes before its release (1.2-rc.1 < 1.2). Pre-release labels compare part by part:
// numbers as numbers and below words; the stages dev < alpha (a) < beta (b) < rc (c, pre, preview) < any
// other word, other words alphabetically; a label that extends another comes after it (beta < beta.1).
class AppcastVersion {
public:
    // Absent when `text` does not start with a number (after white space and a "v").
    static std::optional<AppcastVersion> parse(QStringView text);

    friend bool operator==(const AppcastVersion&, const AppcastVersion&) = default;
    friend std::strong_ordering operator<=>(const AppcastVersion& a, const AppcastVersion& b);

private:
    // One part of a pre-release label: a number, or a word in lower case with its stage.
    struct Label {
        bool isNumber = false;
        int stage = 0;
        QString text;
        friend bool operator==(const Label&, const Label&) = default;
    };
    static std::strong_ordering compare(const Label& a, const Label& b);

    // Decimal digits without leading zeros ("0" for zero); trailing zero numbers dropped, so that equal
    // releases have equal lists.
    QList<QString> m_numbers;
    QList<Label> m_preRelease;
};

} // namespace pelio
