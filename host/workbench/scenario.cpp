// The scenario parser: each line is cut into words (bare or quoted, each
// with its column), then the first word picks the step and a small cursor
// takes the step's arguments in order. The first mistake ends the parse; its
// column is that of the word at fault, or just past the line's last word when
// a word is missing.
#include "scenario.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

namespace host::workbench {
namespace {

// Turns scenario text into a list of steps, or into one error with its line and column. Each line
// is split into words, the first word picks the kind of step, and a cursor hands out the remaining
// words while checking them, refusing any left over. The helpers share one error object and fill
// it before they report failure, so their callers only have to return at once. The position of the
// start step is checked last, since that needs the complete list.
constexpr int kMostEvents = 100000;
// The messages for events and durations spell out both limits in words, so a changed limit needs
// its message changed too.
constexpr double kLongestWaitMs = 60000.0;

// `text` is the content without the quotes and with escapes resolved, so `quoted` is the only
// trace of how the word was written. The parser needs it: numbers, durations and step words must
// be bare, captions must be quoted. `column` counts bytes from 1, a tab being one.
struct Word {
    std::string text;
    int column = 0;
    bool quoted = false;
};

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Cuts `line` into words up to a `#` outside quotes. *end is the column just
// past the last word (1 when there is none).
bool SplitWords(std::string_view line, int lineNumber, std::vector<Word>* words, int* end,
                ScenarioError* error) {
    // Takes an index from 0 and reports a column from 1.
    auto fail = [&](std::size_t index, std::string message) {
        *error = {lineNumber, static_cast<int>(index) + 1, std::move(message)};
        return false;
    };
    *end = 1;
    std::size_t i = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        Word w;
        w.column = static_cast<int>(i) + 1;
        if (line[i] == '"') {
            w.quoted = true;
            // `open` keeps the index of the quote for the error message, while i moves on to the
            // first character of the text.
            const std::size_t open = i++;
            for (;;) {
                if (i >= line.size())
                    return fail(i, "expected '\"' to close the text opened at column " + std::to_string(open + 1));
                char c = line[i];
                if (c == '"') break;
                if (c == '\\') {
                    // An escaped character is consumed here together with its backslash, so the
                    // test for the closing quote above never sees it: "a\"b" holds a"b. A # inside
                    // quotes is an ordinary character.
                    if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\'))
                        return fail(i, "expected \\\" or \\\\ (a backslash starts one of these two)");
                    c = line[++i];
                }
                w.text.push_back(c);
                ++i;
            }
            ++i;  // past the closing quote
            // A comment may follow the quote directly, but "ab"cd is an error at the c.
            if (i < line.size() && !IsBlank(line[i]) && line[i] != '#')
                return fail(i, "expected a blank after the closing '\"'");
        } else {
            // A # ends a bare word even without a blank before it, so 5#x is the word 5 and a
            // comment. A backslash has no special meaning here.
            while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
                if (line[i] == '"') return fail(i, "expected a blank before the opening '\"'");
                w.text.push_back(line[i++]);
            }
        }
        *end = static_cast<int>(i) + 1;
        // Empty quotes also make a word, with no text. That allows an empty caption, while Name
        // refuses it.
        words->push_back(std::move(w));
    }
    return true;
}

// The whole text as a number of type T, or nothing: no blank or other
// character may stand before or after it.
template <typename T>
std::optional<T> ParseWhole(const std::string& text) {
    T v{};
    const char* first = text.data();
    const char* last = first + text.size();
    auto [stop, ec] = std::from_chars(first, last, v);
    // from_chars stops at the first character it can't use, so 12abc, or 0.5 read as an int,
    // leaves stop short of last. An empty text and a number out of T's range come back as an error
    // code.
    if (ec != std::errc() || stop != last) return std::nullopt;
    return v;
}

std::optional<double> ToNumber(const std::string& text) { return ParseWhole<double>(text); }
std::optional<int> ToInteger(const std::string& text) { return ParseWhole<int>(text); }

// The arguments of one step, taken in order.
class Arguments {
public:
    Arguments(const std::vector<Word>& words, int lineNumber, int end, ScenarioError* error)
        : words_(words), line_(lineNumber), end_(end), error_(error) {}

    bool Fail(int column, std::string message) {
        *error_ = {line_, column, std::move(message)};
        return false;
    }

    // The next word, or a failure with `expected` where it should stand.
    const Word* Take(const std::string& expected) {
        if (next_ >= words_.size()) {
            // A missing word has no column of its own, so the place just past the last word is
            // reported.
            Fail(end_, "expected " + expected);
            return nullptr;
        }
        return &words_[next_++];
    }
    bool AtEnd() const noexcept { return next_ >= words_.size(); }

    // A finite number written as a bare word; `nan` too when allowNan.
    bool Number(const std::string& expected, double* out, bool allowNan = false) {
        const Word* w = Take(expected);
        if (!w) return false;
        auto v = w->quoted ? std::nullopt : ToNumber(w->text);
        // from_chars also reads infinities and several spellings of nan. Infinities are refused
        // throughout, and where nan is allowed only the exact text "nan" passes, not "NAN" or
        // "-nan".
        if (!v || std::isinf(*v) || (std::isnan(*v) && !(allowNan && w->text == "nan")))
            return Fail(w->column, "expected " + expected);
        *out = *v;
        return true;
    }

    // Both bounds are included. A number too large for an int fails in the same way as one outside
    // the bounds.
    bool Integer(const std::string& expected, int lowest, int highest, int* out) {
        const Word* w = Take(expected);
        if (!w) return false;
        auto v = w->quoted ? std::nullopt : ToInteger(w->text);
        if (!v || *v < lowest || *v > highest) return Fail(w->column, "expected " + expected);
        *out = *v;
        return true;
    }

    // A name, bare or quoted, not empty.
    bool Name(const std::string& expected, std::string* out, int* column) {
        const Word* w = Take(expected);
        if (!w) return false;
        if (w->text.empty()) return Fail(w->column, "expected " + expected + ", not an empty name");
        *out = w->text;
        *column = w->column;
        return true;
    }

    bool Quoted(const std::string& expected, std::string* out) {
        const Word* w = Take(expected);
        if (!w) return false;
        if (!w->quoted) return Fail(w->column, "expected " + expected);
        *out = w->text;
        return true;
    }

    bool Duration(std::chrono::milliseconds* out) {
        static const std::string kExpected = "a duration such as 200ms or 2s";
        const Word* w = Take(kExpected);
        if (!w) return false;
        std::string digits = w->text;
        double factor = 0.0;
        // "ms" has to be tested before "s", since both end in s: 200ms would otherwise lose one
        // letter and leave 200m, which is no number. The size tests demand something before the
        // unit.
        if (digits.size() > 2 && digits.compare(digits.size() - 2, 2, "ms") == 0) {
            digits.resize(digits.size() - 2);
            factor = 1.0;
        } else if (digits.size() > 1 && digits.back() == 's') {
            digits.pop_back();
            factor = 1000.0;
        }
        // A factor still at 0 means that no unit was found, so a plain 5 is refused.
        auto v = w->quoted || factor == 0.0 ? std::nullopt : ToNumber(digits);
        if (!v || !std::isfinite(*v) || *v < 0.0) return Fail(w->column, "expected " + kExpected);
        double ms = *v * factor;
        // Tested before rounding, which also keeps the value well within llround's range. 0.25s
        // becomes 250 ms, and 0.4ms rounds to 0.
        if (ms > kLongestWaitMs) return Fail(w->column, "expected a duration of at most 60s");
        *out = std::chrono::milliseconds(std::llround(ms));
        return true;
    }

    // Finishes a step's arguments. A surplus word is reported at its own column, so "start 5"
    // points at the 5.
    bool End() {
        if (AtEnd()) return true;
        return Fail(words_[next_].column, "expected the end of the step");
    }

private:
    // Held by reference, and Take returns pointers into it, so the words must outlive the cursor
    // and stay unchanged while it is in use.
    const std::vector<Word>& words_;
    std::size_t next_ = 1;  // words_[0] names the step
    int line_;
    int end_;
    ScenarioError* error_;
};

struct StepSpelling {
    const char* word;
    StepKind kind;
};

// The step words as written; expect's three forms are told apart by its
// second word.
constexpr StepSpelling kSteps[] = {
    {"voltage", StepKind::Voltage}, {"load", StepKind::Load},     {"set", StepKind::Set},
    {"start", StepKind::Start},     {"click", StepKind::Click},   {"events", StepKind::Events},
    {"wait", StepKind::Wait},       {"update", StepKind::Update}, {"render", StepKind::Render},
    {"expect", StepKind::ExpectVoltage},
};

// Written by hand beside kSteps: a new step word has to be added to both.
constexpr const char* kStepList = "voltage, load, set, start, click, events, wait, update, render or expect";

// Each chain of && stops at the first failure, so the first mistake is the one reported and
// nothing is read after it. The step may then be half filled, and the caller drops it.
bool ParseArguments(Arguments& args, Step* step) {
    switch (step->kind) {
    case StepKind::Voltage:
        return args.Number("the battery voltage in volts", &step->value) && args.End();
    case StepKind::Load:
        return args.Number("the volts the battery loses per event", &step->value) && args.End();
    case StepKind::Set:
        return args.Name("the name of a named variable", &step->name, &step->nameColumn) &&
               args.Number("the variable's value, a number or nan", &step->value, true) && args.End();
    case StepKind::Start:
        return args.End();
    case StepKind::Click: {
        if (!args.Name("the name of a gauge", &step->name, &step->nameColumn)) return false;
        // A click with only a gauge name leaves `at` untouched. Once an x is given its y is
        // required, and `at` is set only when both were read.
        if (args.AtEnd()) return true;
        ClickPoint p;
        if (!args.Integer("the click's x, a whole number of gauge pixels", -100000, 100000, &p.x) ||
            !args.Integer("the click's y after its x", -100000, 100000, &p.y))
            return false;
        step->at = p;
        return args.End();
    }
    case StepKind::Events:
        return args.Integer("a number of \"1sec\" events from 1 to 100000", 1, kMostEvents, &step->count) &&
               args.End();
    case StepKind::Wait:
        return args.Duration(&step->duration) && args.End();
    case StepKind::Update:
        // Without a gauge the name stays as it was in the new step.
        if (args.AtEnd()) return true;
        return args.Name("the name of a gauge", &step->name, &step->nameColumn) && args.End();
    case StepKind::Render:
        return args.Quoted("a caption in double quotes", &step->text) && args.End();
    case StepKind::ExpectVoltage:
    case StepKind::ExpectVariable:
    case StepKind::ExpectText: {
        // The step table gives the same kind for every expect, so the second word decides and sets
        // the kind anew. It must be bare: a quoted "voltage" is refused.
        const Word* what = args.Take("voltage, variable or text after expect");
        if (!what) return false;
        if (!what->quoted && what->text == "voltage") {
            step->kind = StepKind::ExpectVoltage;
            return args.Number("the battery voltage in volts", &step->value) && args.End();
        }
        if (!what->quoted && what->text == "variable") {
            step->kind = StepKind::ExpectVariable;
            return args.Name("the name of a named variable", &step->name, &step->nameColumn) &&
                   args.Number("the variable's value, a number or nan", &step->value, true) && args.End();
        }
        if (!what->quoted && what->text == "text") {
            step->kind = StepKind::ExpectText;
            return args.Name("the name of a gauge", &step->name, &step->nameColumn) &&
                   args.Quoted("the text in double quotes", &step->text) && args.End();
        }
        return args.Fail(what->column, "expected voltage, variable or text after expect");
    }
    }
    return false;
}

// The source text of a step: the line without its comment and outer blanks.
std::string StepSource(std::string_view line, const std::vector<Word>& words, int end) {
    // Both columns count from 1 and `end` lies just past the last word. For "  wait 2s  # x" they
    // are 3 and 10, so 9 - 2 = 7 characters from index 2 give "wait 2s". Quotes and escapes stay
    // as written.
    std::size_t from = static_cast<std::size_t>(words.front().column - 1);
    return std::string(line.substr(from, static_cast<std::size_t>(end - 1) - from));
}

bool MayComeBeforeStart(StepKind kind) noexcept {
    return kind == StepKind::Voltage || kind == StepKind::Load || kind == StepKind::Set;
}

}  // namespace

const char* StepName(StepKind kind) noexcept {
    switch (kind) {
    case StepKind::Voltage: return "voltage";
    case StepKind::Load: return "load";
    case StepKind::Set: return "set";
    case StepKind::Start: return "start";
    case StepKind::Click: return "click";
    case StepKind::Events: return "events";
    case StepKind::Wait: return "wait";
    case StepKind::Update: return "update";
    case StepKind::Render: return "render";
    case StepKind::ExpectVoltage:
    case StepKind::ExpectVariable:
    case StepKind::ExpectText: return "expect";
    }
    return "?";
}

std::optional<Scenario> ParseScenario(std::string_view text, ScenarioError* error) {
    ScenarioError ignored;
    // With a stand-by object in place of null, the code below can write errors without testing the
    // pointer.
    if (!error) error = &ignored;
    // Drops a UTF-8 byte order mark, which would otherwise become part of the first word and shift
    // the first line's columns.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    Scenario scenario;
    std::vector<int> stepColumns;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        // The last line may lack a newline. npos + 1 would wrap to 0, remove nothing and keep the
        // loop running forever.
        text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        // Lines that end in CR LF lose the CR here, as IsBlank does not count it as a blank.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::vector<Word> words;
        int end = 1;
        if (!SplitWords(line, lineNumber, &words, &end, error)) return std::nullopt;
        // Blank and comment lines give no step but have been counted already, so later line
        // numbers stay right.
        if (words.empty()) continue;

        const Word& first = words.front();
        Step step;
        step.line = lineNumber;
        bool known = false;
        for (const StepSpelling& s : kSteps) {
            if (!first.quoted && first.text == s.word) {
                step.kind = s.kind;
                known = true;
            }
        }
        if (!known) {
            *error = {lineNumber, first.column, std::string("expected a step: ") + kStepList};
            return std::nullopt;
        }
        Arguments args(words, lineNumber, end, error);
        if (!ParseArguments(args, &step)) return std::nullopt;
        step.source = StepSource(line, words, end);
        scenario.steps.push_back(std::move(step));
        // Runs parallel to scenario.steps, one column for each step, because the checks after the
        // loop report columns that Step is not given here.
        stepColumns.push_back(first.column);
    }
    if (scenario.steps.empty()) {
        *error = {lineNumber + 1, 1, std::string("expected at least one step: ") + kStepList};
        return std::nullopt;
    }

    // Only what sets the scene may come before an explicit start.
    std::optional<std::size_t> start;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& s = scenario.steps[i];
        if (s.kind != StepKind::Start) continue;
        if (start) {
            *error = {s.line, stepColumns[i],
                      "expected one start at most (the module starts at line " +
                          std::to_string(scenario.steps[*start].line) + ")"};
            return std::nullopt;
        }
        // Remembers the index of the one start, for the message about a second one and for the
        // check of the steps before it.
        start = i;
    }
    // Without an explicit start the loop does not run, and the steps may come in any order.
    for (std::size_t i = 0; start && i < *start; ++i) {
        const Step& s = scenario.steps[i];
        if (!MayComeBeforeStart(s.kind)) {
            *error = {s.line, stepColumns[i],
                      "expected voltage, load or set before start (the module starts at line " +
                          std::to_string(scenario.steps[*start].line) + ")"};
            return std::nullopt;
        }
    }
    return scenario;
}

std::string FormatScenarioError(const std::string& file, const ScenarioError& error) {
    return file + ":" + std::to_string(error.line) + ":" + std::to_string(error.column) + ": " + error.message;
}

}  // namespace host::workbench
