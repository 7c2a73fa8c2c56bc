#include "TextRules.h"

#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace lb {
namespace {

// Text is worked on as a list of units: a Latin word (letters, digits, apostrophes, inner hyphens), one CJK
// character, or one punctuation mark. Spacing is rebuilt from the kinds of neighbouring units.
struct Unit {
    enum Kind { Word, Cjk, Punct } kind;
    QString text;
    QString folded; // a word in lower case, for comparisons; other units as they are

    Unit(Kind k, QString t) : kind(k), text(std::move(t)), folded(kind == Word ? text.toLower() : text) {}
    const QString& lower() const { return folded; }
};
using Units = std::vector<Unit>;

bool isCjk(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0x3040 && u <= 0x30FF) ||
           c.isSurrogate();
}

bool isSentenceEnd(const QString& p) {
    return p == u"."_s || p == u"!"_s || p == u"?"_s || p == u"。"_s || p == u"！"_s || p == u"？"_s || p == u"…"_s;
}
bool isComma(const Unit& u) {
    return u.kind == Unit::Punct && (u.text == u","_s || u.text == u"，"_s || u.text == u"、"_s || u.text == u";"_s ||
                                     u.text == u"—"_s || u.text == u"-"_s);
}
bool isComma(const Unit* u) { return u && isComma(*u); }

// The units around one position of a list: at(0) is the unit there, at(-1) the one before; null past either end.
class Position {
public:
    Position(const Units& units, qsizetype index) : m_units(units), m_index(index) {}
    const Unit* at(qsizetype offset) const {
        const qsizetype i = m_index + offset;
        return i >= 0 && i < static_cast<qsizetype>(m_units.size()) ? &m_units[static_cast<size_t>(i)] : nullptr;
    }

private:
    const Units& m_units;
    qsizetype m_index;
};

// The units under rewriting, split at a cursor: those before it in order, the unit at the cursor and those
// after it in reverse order. Looking around, removing at the cursor and stepping either way are all O(1), so a
// pass of local rules costs time linear in the length of the text rather than an erase and a rescan per change.
// The units go back into the list when the cursor goes.
class Cursor {
public:
    explicit Cursor(Units& units) : m_units(units) {
        m_after.reserve(units.size());
        std::move(units.rbegin(), units.rend(), std::back_inserter(m_after));
        units.clear();
        m_before.reserve(m_after.size());
    }
    ~Cursor() {
        std::move(m_after.rbegin(), m_after.rend(), std::back_inserter(m_before));
        m_units = std::move(m_before);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    const Unit* at(qsizetype offset) const {
        if (offset < 0) {
            const qsizetype i = static_cast<qsizetype>(m_before.size()) + offset;
            return i >= 0 ? &m_before[static_cast<size_t>(i)] : nullptr;
        }
        const qsizetype i = static_cast<qsizetype>(m_after.size()) - 1 - offset;
        return i >= 0 ? &m_after[static_cast<size_t>(i)] : nullptr;
    }
    bool atEnd() const { return m_after.empty(); }
    // The unit at the cursor; only while not at the end.
    const Unit& current() const { return m_after.back(); }
    void forward() {
        m_before.push_back(std::move(m_after.back()));
        m_after.pop_back();
    }
    void back(qsizetype steps) {
        for (; steps > 0 && !m_before.empty(); --steps) {
            m_after.push_back(std::move(m_before.back()));
            m_before.pop_back();
        }
    }
    // Removes `count` units from the cursor on; the rule that asks has seen them all.
    void remove(qsizetype count) { m_after.erase(m_after.end() - count, m_after.end()); }

private:
    Units& m_units;
    Units m_before;
    Units m_after;
};

// Applies `rule` at the leftmost position where it removes something until it removes nothing anywhere: the
// outcome of rescanning from the start after every removal. `rule` looks at most `reach` units to the right
// of its position and returns how many units to remove there (0: none). After a removal only the positions
// whose view it changed, the `reach` before the cursor, are looked at again; every position before them is
// known to be settled.
void rewrite(Units& units, qsizetype reach, qsizetype (*rule)(const Cursor&), qint64& work) {
    Cursor cursor(units);
    while (!cursor.atEnd()) {
        ++work;
        if (const qsizetype removed = rule(cursor)) {
            cursor.remove(removed);
            cursor.back(reach);
        } else {
            cursor.forward();
        }
    }
}

bool isBoundary(const auto& around, qsizetype offset) {
    const Unit* u = around.at(offset);
    return !u || u->kind == Unit::Punct;
}

bool wordIs(const auto& around, qsizetype offset, QStringView w) {
    const Unit* u = around.at(offset);
    return u && u->kind == Unit::Word && u->text.compare(w, Qt::CaseInsensitive) == 0;
}

bool cjkSeq(const auto& around, qsizetype offset, QStringView seq) {
    for (qsizetype k = 0; k < seq.size(); ++k) {
        const Unit* u = around.at(offset + k);
        if (!u || u->kind != Unit::Cjk || u->text != seq.mid(k, 1))
            return false;
    }
    return true;
}

Units tokenize(const QString& text) {
    Units units;
    QString word;
    auto flush = [&] {
        if (!word.isEmpty()) {
            units.emplace_back(Unit::Word, word);
            word.clear();
        }
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            flush();
        } else if (isCjk(c)) {
            flush();
            units.emplace_back(Unit::Cjk, QString(c));
        } else if (c.isLetterOrNumber() || c.isMark() ||
                   ((c == u'\'' || c == u'’' || c == u'-') && !word.isEmpty())) {
            word.append(c);
        } else {
            flush();
            units.emplace_back(Unit::Punct, QString(c));
        }
    }
    flush();
    return units;
}

bool opensSpace(const Unit& u) {
    return u.kind == Unit::Punct && (u.text == u"("_s || u.text == u"\""_s || u.text == u"“"_s);
}

QString join(const Units& units) {
    QString out;
    for (size_t i = 0; i < units.size(); ++i) {
        const Unit& u = units[i];
        if (i > 0) {
            const Unit& prev = units[i - 1];
            const bool space = u.kind != Unit::Punct && prev.kind != Unit::Cjk && u.kind != Unit::Cjk &&
                               !opensSpace(prev) && !(prev.kind == Unit::Punct && !u.text.isEmpty() &&
                                                      isCjk(prev.text.at(0)));
            const bool afterLatinPunct = prev.kind == Unit::Punct && prev.text.at(0).unicode() < 0x3000 &&
                                         !opensSpace(prev) && u.kind == Unit::Cjk;
            if (space || afterLatinPunct || (opensSpace(u) && prev.kind == Unit::Word))
                out.append(u' ');
        }
        out.append(u.text);
    }
    return out;
}

// Filler words and hesitation sounds. Words that are also ordinary vocabulary ("like", "you know", "那个")
// count as fillers only where they stand apart from the sentence. Returns how many units form a filler at
// the position; looks at most 3 units to the right.
qsizetype fillerAt(const Cursor& here) {
    static const QSet<QString> always{u"um"_s, u"umm"_s, u"uh"_s, u"uhh"_s, u"uhm"_s, u"er"_s, u"erm"_s,
                                      u"hmm"_s, u"mm"_s, u"ah"_s, u"eh"_s};
    static const QSet<QString> cjkAlways{u"嗯"_s, u"呃"_s, u"啊"_s, u"额"_s};
    static const QSet<QString> sentenceOpeners{u"我"_s, u"你"_s, u"他"_s, u"她"_s, u"就"_s};
    const Unit& u = here.current();
    if (u.kind == Unit::Word && always.contains(u.lower()))
        return 1;
    if (u.kind == Unit::Cjk && cjkAlways.contains(u.text))
        return 1;
    if (wordIs(here, 0, u"you") && wordIs(here, 1, u"know") && (isBoundary(here, -1) || isBoundary(here, 2)))
        return 2;
    if (wordIs(here, 0, u"like") && (isComma(here.at(-1)) || isComma(here.at(1))))
        return 1;
    if (wordIs(here, 0, u"so") && wordIs(here, 1, u"basically") && isBoundary(here, -1))
        return 2;
    if (cjkSeq(here, 0, u"就是说") && isBoundary(here, -1))
        return 3;
    if (cjkSeq(here, 0, u"那个") &&
        (isBoundary(here, 2) || cjkSeq(here, 2, u"那个") ||
         (isBoundary(here, -1) && here.at(2) && sentenceOpeners.contains(here.at(2)->text))))
        return 2;
    return 0;
}
constexpr qsizetype fillerReach = 3;

// Stutters: a word said twice or more in a row, a cut-off fragment ("w- want"), a repeated two- or three-word
// phrase, a CJK character said three times or a two-character word said twice. Returns how many units at the
// position repeat what follows; looks at most 5 units to the right.
qsizetype stutterAt(const Cursor& here) {
    static const QSet<QString> legitimateDoubles{u"had"_s, u"that"_s, u"very"_s, u"no"_s, u"bye"_s};
    const Unit* a = &here.current();
    const Unit* b = here.at(1);
    if (!b)
        return 0;
    if (a->kind == Unit::Word && b->kind == Unit::Word) {
        if (a->lower() == b->lower() && !legitimateDoubles.contains(a->lower()))
            return 1;
        if (a->text.endsWith(u'-') && a->text.size() > 1 && b->lower().startsWith(a->lower().chopped(1)))
            return 1;
    }
    for (qsizetype len = 2; len <= 3 && here.at(2 * len - 1); ++len) {
        bool same = true;
        for (qsizetype k = 0; k < len && same; ++k) {
            const Unit* x = here.at(k);
            const Unit* y = here.at(len + k);
            same = x && y && x->kind == Unit::Word && y->kind == Unit::Word && x->lower() == y->lower();
        }
        if (same)
            return len;
    }
    const Unit* c = here.at(2);
    if (a->kind == Unit::Cjk && c && b->text == a->text && c->text == a->text)
        return 1;
    const Unit* d = here.at(3);
    if (a->kind == Unit::Cjk && b->kind == Unit::Cjk && a->text != b->text && d && c->text == a->text &&
        d->text == b->text && d->kind == Unit::Cjk)
        return 2;
    return 0;
}
constexpr qsizetype stutterReach = 5;

void removeFillers(Units& units, qint64& work) {
    rewrite(units, fillerReach, fillerAt, work);
}

void removeStutters(Units& units, qint64& work) {
    rewrite(units, stutterReach, stutterAt, work);
}

// Length in units of a self-correction marker at the position, or 0.
qsizetype correctionMarker(const auto& here) {
    if (wordIs(here, 0, u"i") && wordIs(here, 1, u"mean"))
        return 2;
    if ((wordIs(here, 0, u"wait") && wordIs(here, 1, u"no")) || (wordIs(here, 0, u"no") && wordIs(here, 1, u"wait")))
        return 2;
    // "actually" also just means "in fact"; it corrects only after a pause mark or a "no".
    if (wordIs(here, 0, u"no") && wordIs(here, 1, u"actually"))
        return 2;
    if (wordIs(here, 0, u"actually") && isComma(here.at(-1)))
        return 1;
    if (cjkSeq(here, 0, u"不对"))
        return 2;
    return 0;
}

void erase(Units& units, qsizetype from, qsizetype count) {
    units.erase(units.begin() + from, units.begin() + from + count);
}

// "X <marker> Y": the part of X that Y replaces is dropped with the marker. When Y begins with a word that
// also occurs in X ("at three, I mean at four"), X is cut from that word; otherwise its last word (or last two
// CJK characters) goes. At most 64 corrections are made, each a pass over the text.
void applySelfCorrections(Units& units, qint64& work) {
    for (int guard = 0; guard < 64; ++guard) {
        qsizetype marker = -1;
        qsizetype length = 0;
        for (qsizetype i = 0; i < static_cast<qsizetype>(units.size()); ++i) {
            ++work;
            length = correctionMarker(Position(units, i));
            if (length > 0) {
                marker = i;
                break;
            }
        }
        if (marker < 0)
            return;
        qsizetype yStart = marker + length;
        while (yStart < static_cast<qsizetype>(units.size()) && isComma(units[static_cast<size_t>(yStart)]))
            ++yStart;
        qsizetype xEnd = marker; // exclusive
        while (xEnd > 0 && isComma(units[static_cast<size_t>(xEnd - 1)]))
            --xEnd;
        qsizetype xStart = xEnd;
        while (xStart > 0 && !(units[static_cast<size_t>(xStart - 1)].kind == Unit::Punct &&
                               isSentenceEnd(units[static_cast<size_t>(xStart - 1)].text))) {
            ++work;
            --xStart;
        }
        const bool hasY = yStart < static_cast<qsizetype>(units.size()) &&
                          units[static_cast<size_t>(yStart)].kind != Unit::Punct;
        if (!hasY || xEnd == xStart) {
            // Nothing to correct: only the marker goes.
            erase(units, marker, yStart - marker);
            continue;
        }
        qsizetype cut = -1;
        const Unit& first = units[static_cast<size_t>(yStart)];
        for (qsizetype k = xEnd - 1; k >= xStart; --k) {
            const Unit& x = units[static_cast<size_t>(k)];
            if (x.kind == first.kind && x.kind == Unit::Word && x.lower() == first.lower()) {
                cut = k;
                break;
            }
        }
        if (cut < 0) {
            const Unit& last = units[static_cast<size_t>(xEnd - 1)];
            if (last.kind == Unit::Cjk) {
                cut = xEnd - 1;
                if (cut - 1 >= xStart && units[static_cast<size_t>(cut - 1)].kind == Unit::Cjk)
                    --cut;
            } else {
                cut = xEnd - 1;
            }
        }
        erase(units, cut, yStart - cut);
    }
}

// Commas left dangling by removals: at the start, doubled, or before an end mark. Returns how many units go
// at the position; looks 1 unit to either side.
qsizetype danglingCommaAt(const Cursor& here) {
    if (!isComma(here.current()))
        return 0;
    // "it was, you know, fine": the pause marks around a removed filler go with it.
    if (isComma(here.at(1)))
        return 2;
    const Unit* prev = here.at(-1);
    const Unit* next = here.at(1);
    const bool atStart = !prev || (prev->kind == Unit::Punct && (isSentenceEnd(prev->text) || isComma(*prev)));
    const bool atEnd = !next || (next->kind == Unit::Punct && isSentenceEnd(next->text));
    return atStart || atEnd ? 1 : 0;
}

void tidyPunctuation(Units& units, qint64& work) {
    rewrite(units, 1, danglingCommaAt, work);
}

bool isQuestionWord(const QString& w) {
    static const QSet<QString> words{u"what"_s, u"why"_s, u"how"_s, u"when"_s, u"where"_s, u"who"_s, u"which"_s,
                                     u"is"_s, u"are"_s, u"do"_s, u"does"_s, u"did"_s, u"can"_s, u"could"_s,
                                     u"would"_s, u"will"_s, u"should"_s, u"shall"_s, u"may"_s, u"am"_s};
    return words.contains(w.toLower());
}

QString capitalizeFirst(const QString& word) {
    if (word.isEmpty())
        return word;
    return word.left(1).toUpper() + word.mid(1);
}

void capitalizeAndPunctuate(Units& units) {
    static const QRegularExpression pronounI(u"^i('|’)?(m|ll|ve|d)?$"_s, QRegularExpression::CaseInsensitiveOption);
    bool sentenceStart = true;
    qsizetype sentenceFirst = -1;
    for (size_t i = 0; i < units.size(); ++i) {
        Unit& u = units[i];
        if (u.kind == Unit::Word) {
            if (pronounI.match(u.text).hasMatch())
                u.text = capitalizeFirst(u.text);
            if (sentenceStart) {
                u.text = capitalizeFirst(u.text);
                sentenceFirst = static_cast<qsizetype>(i);
            }
            sentenceStart = false;
        } else if (u.kind == Unit::Cjk) {
            if (sentenceStart)
                sentenceFirst = static_cast<qsizetype>(i);
            sentenceStart = false;
        } else if (isSentenceEnd(u.text)) {
            sentenceStart = true;
        }
    }
    if (units.empty() || (units.back().kind == Unit::Punct && isSentenceEnd(units.back().text)))
        return;
    if (units.back().kind == Unit::Punct && !isComma(units.back()))
        return; // closing quote or bracket: leave the ending alone
    while (!units.empty() && isComma(units.back()))
        units.pop_back();
    if (units.empty())
        return;
    const Unit& last = units.back();
    if (last.kind == Unit::Cjk) {
        const bool question = last.text == u"吗"_s || last.text == u"呢"_s;
        units.emplace_back(Unit::Punct, question ? u"？"_s : u"。"_s);
    } else {
        const bool question = sentenceFirst >= 0 && units[static_cast<size_t>(sentenceFirst)].kind == Unit::Word &&
                              isQuestionWord(units[static_cast<size_t>(sentenceFirst)].text);
        units.emplace_back(Unit::Punct, question ? u"?"_s : u"."_s);
    }
}

bool hasContent(const Units& units) {
    return std::any_of(units.begin(), units.end(), [](const Unit& u) { return u.kind != Unit::Punct; });
}

QStringList sentencesOf(const Units& units) {
    QStringList out;
    Units current;
    for (const Unit& u : units) {
        current.push_back(u);
        if (u.kind == Unit::Punct && isSentenceEnd(u.text)) {
            out.append(join(current));
            current.clear();
        }
    }
    if (hasContent(current))
        out.append(join(current));
    return out;
}

QString normalizedCommand(const QString& command) {
    QString c = command.toLower();
    c.replace(QRegularExpression(u"[^\\p{L}\\p{N}\\s]"_s), u" "_s);
    c = c.simplified();
    return c;
}

bool containsAny(const QString& text, std::initializer_list<const char16_t*> needles) {
    for (const char16_t* n : needles) {
        if (text.contains(QStringView(n)))
            return true;
    }
    return false;
}

QStringList standardSuggestions() {
    return {u"Make it shorter"_s, u"Fix the grammar"_s, u"Uppercase"_s, u"Lowercase"_s, u"Capitalize"_s};
}

QString titleCase(const QString& text) {
    QString out = text;
    bool wordStart = true;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const QChar c = out.at(i);
        if (c.isLetter()) {
            if (wordStart)
                out[i] = c.toUpper();
            wordStart = false;
        } else {
            wordStart = !(c == u'\'' || c == u'’' || c.isNumber());
        }
    }
    return out;
}

QString shorten(const QString& text) {
    static const QSet<QString> padding{u"very"_s, u"really"_s, u"just"_s, u"quite"_s, u"actually"_s,
                                       u"basically"_s, u"literally"_s, u"totally"_s, u"simply"_s,
                                       u"definitely"_s, u"honestly"_s};
    Units units = tokenize(text);
    qint64 work = 0;
    removeFillers(units, work);
    removeStutters(units, work);
    units.erase(std::remove_if(units.begin(), units.end(),
                               [](const Unit& u) { return u.kind == Unit::Word && padding.contains(u.lower()); }),
                units.end());
    tidyPunctuation(units, work);
    QStringList sentences = sentencesOf(units);
    if (sentences.size() > 1)
        sentences = sentences.mid(0, (sentences.size() + 1) / 2);
    QString result = sentences.join(u' ');
    if (result.size() >= text.trimmed().size()) {
        // One sentence with nothing to drop: keep its first clause.
        Units one = tokenize(result);
        for (size_t i = 1; i < one.size(); ++i) {
            if (isComma(one[i])) {
                one.erase(one.begin() + static_cast<qsizetype>(i), one.end());
                capitalizeAndPunctuate(one);
                return join(one);
            }
        }
    }
    return result;
}

} // namespace

qsizetype perceivedLength(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

QString polishText(const QString& text) {
    qint64 work = 0;
    return polishText(text, &work);
}

QString polishText(const QString& text, qint64* ruleEvaluations) {
    qint64& work = *ruleEvaluations;
    work = 0;
    Units units = tokenize(text);
    removeFillers(units, work);
    removeStutters(units, work);
    applySelfCorrections(units, work);
    removeStutters(units, work);
    tidyPunctuation(units, work);
    if (!hasContent(units))
        return {};
    capitalizeAndPunctuate(units);
    return join(units);
}

CommandOutcome runCommand(const QString& selectedText, const QString& command) {
    const QString c = normalizedCommand(command);
    CommandOutcome out;
    out.action = u"edit"_s;
    if (containsAny(c, {u"shorter", u"shorten", u"concise", u"condense", u"缩短", u"短一点", u"简短", u"精简"})) {
        out.text = shorten(selectedText);
        if (out.text.isEmpty() || out.text.size() >= selectedText.trimmed().size()) {
            out.action = u"no_action"_s;
            out.text = selectedText;
            out.message = u"The selection is already as short as I can make it."_s;
            out.suggestions = {u"Fix the grammar"_s, u"Uppercase"_s, u"Lowercase"_s};
        }
    } else if (containsAny(c, {u"grammar", u"grammatical", u"spelling", u"语法"})) {
        out.text = polishText(selectedText);
        if (out.text == selectedText.trimmed()) {
            out.action = u"no_action"_s;
            out.text = selectedText;
            out.message = u"No grammar problems found."_s;
        }
    } else if (containsAny(c, {u"uppercase", u"upper case", u"all caps", u"capital letters", u"大写"})) {
        out.text = selectedText.toUpper();
    } else if (containsAny(c, {u"lowercase", u"lower case", u"small letters", u"小写"})) {
        out.text = selectedText.toLower();
    } else if (containsAny(c, {u"capitalize", u"capitalise", u"title case"})) {
        out.text = titleCase(selectedText);
    } else {
        out.action = u"no_action"_s;
        out.text = selectedText;
        out.message = u"This local backend can only shorten, fix grammar or change letter case."_s;
        out.suggestions = standardSuggestions();
    }
    return out;
}

} // namespace lb
