/*
 * Parses a version string into a list of number strings and a list of pre-release labels, then
 * orders two versions by their numbers field by field and then by their labels. Numbers stay digit
 * strings and compare by length before text, so any number of digits orders correctly without
 * overflow. Trailing zero numbers are removed at parse time, so missing and zero fields compare
 * equal.
 */
#include "AppcastVersion.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace pelio {

namespace {

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

QString withoutLeadingZeros(QStringView digits) {
    qsizetype start = 0;
    // The start + 1 bound keeps at least one digit, so "000" becomes "0" and "007" becomes "7".
    while (start + 1 < digits.size() && digits[start] == u'0')
        ++start;
    return digits.sliced(start).toString();
}

// Numbers of any length, as digit strings without leading zeros.
std::strong_ordering compareNumbers(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return a.size() <=> b.size();
    // Strings of equal length without leading zeros compare correctly as text because they hold
    // only ASCII digits, e.g. "10" < "12".
    return QString::compare(a, b, Qt::CaseSensitive) <=> 0;
}

struct Stage {
    int rank;
    QString name;
};

// Known stage words and their spellings; any other word ranks after them.
Stage stageOf(const QString& word) {
    if (word == u"dev"_s)
        return {0, u"dev"_s};
    if (word == u"alpha"_s || word == u"a"_s)
        return {1, u"alpha"_s};
    if (word == u"beta"_s || word == u"b"_s)
        return {2, u"beta"_s};
    if (word == u"rc"_s || word == u"c"_s || word == u"pre"_s || word == u"preview"_s)
        return {3, u"rc"_s};
    return {4, word};
}

} // namespace

std::optional<AppcastVersion> AppcastVersion::parse(QStringView text) {
    text = text.trimmed();
    if (text.startsWith(u'v', Qt::CaseInsensitive))
        text = text.sliced(1);
    // Build metadata after "+" is cut off before parsing, so "1.2+5" and "1.2" are equal.
    if (const qsizetype plus = text.indexOf(u'+'); plus >= 0)
        text = text.first(plus);
    if (text.isEmpty() || !isAsciiDigit(text.front()))
        return std::nullopt;

    AppcastVersion version;
    qsizetype i = 0;
    for (;;) {
        const qsizetype start = i;
        while (i < text.size() && isAsciiDigit(text[i]))
            ++i;
        version.m_numbers.append(withoutLeadingZeros(text.sliced(start, i - start)));
        // A dot continues the number list only if a digit follows it: "1.2.beta" stops at "1.2",
        // and ".beta" is read as the label.
        if (i + 1 < text.size() && text[i] == u'.' && isAsciiDigit(text[i + 1])) {
            ++i;
            continue;
        }
        break;
    }
    while (!version.m_numbers.isEmpty() && version.m_numbers.constLast() == u"0"_s)
        version.m_numbers.removeLast();

    // The rest is the pre-release label: runs of digits and runs of letters; anything else separates them.
    while (i < text.size()) {
        const qsizetype start = i;
        if (isAsciiDigit(text[i])) {
            while (i < text.size() && isAsciiDigit(text[i]))
                ++i;
            version.m_preRelease.append({true, 0, withoutLeadingZeros(text.sliced(start, i - start))});
        } else if (text[i].isLetter()) {
            while (i < text.size() && text[i].isLetter())
                ++i;
            // The word is lowered before lookup, so "RC1" and "rc1" parse alike; "1.2b3" gives the
            // labels beta (stage 2) and then the number 3.
            Stage stage = stageOf(text.sliced(start, i - start).toString().toLower());
            version.m_preRelease.append({false, stage.rank, std::move(stage.name)});
        } else {
            // Separators such as "-", "." or "_" produce no label, so "1.2-beta.3" and "1.2beta3"
            // compare equal.
            ++i;
        }
    }
    return version;
}

std::strong_ordering AppcastVersion::compare(const Label& a, const Label& b) {
    if (a.isNumber != b.isNumber)
        return a.isNumber ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.isNumber)
        return compareNumbers(a.text, b.text);
    if (a.stage != b.stage)
        return a.stage <=> b.stage;
    return QString::compare(a.text, b.text, Qt::CaseSensitive) <=> 0;
}

std::strong_ordering operator<=>(const AppcastVersion& a, const AppcastVersion& b) {
    const qsizetype numbers = std::min(a.m_numbers.size(), b.m_numbers.size());
    for (qsizetype i = 0; i < numbers; ++i) {
        if (const auto order = compareNumbers(a.m_numbers[i], b.m_numbers[i]); order != 0)
            return order;
    }
    // Trailing zeros were dropped: the longer list has a non-zero number where the other has none.
    if (a.m_numbers.size() != b.m_numbers.size())
        return a.m_numbers.size() <=> b.m_numbers.size();

    // Same release: the one without a label is the release itself, which follows its pre-releases.
    if (a.m_preRelease.isEmpty() != b.m_preRelease.isEmpty())
        return a.m_preRelease.isEmpty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const qsizetype labels = std::min(a.m_preRelease.size(), b.m_preRelease.size());
    for (qsizetype i = 0; i < labels; ++i) {
        if (const auto order = AppcastVersion::compare(a.m_preRelease[i], b.m_preRelease[i]); order != 0)
            return order;
    }
    return a.m_preRelease.size() <=> b.m_preRelease.size();
}

} // namespace pelio
