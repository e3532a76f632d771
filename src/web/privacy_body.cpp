// Text readers of the privacy routes' request bodies.

#include "web/privacy_body.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "util/json_nesting.h"

namespace velmor::web::detail {

namespace {

// Where the value of "key" starts: just past the first ':' after the first
// occurrence of the quoted key; npos when either is missing.
std::size_t value_start(std::string_view body, std::string_view key) {
    // Builds the key with its quotes, so "mode" does not match inside "modes". Example: for
    // {"mode": 2} the quoted key is found at 1 and is 6 long, the colon is found at 7, and 8 is
    // returned. The colon need not follow the key directly: anything between them is skipped.
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t at = body.find(quoted);
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t colon = body.find(':', at + quoted.size());
    return colon == std::string_view::npos ? colon : colon + 1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space, an optional sign, then digits: the magnitude (nothing when it
// has no digit or passes 2^64 - 1) and whether a minus came before it.
std::optional<std::uint64_t> signed_magnitude(std::string_view text, bool& negative) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || !is_digit(text[i])) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size() && is_digit(text[i]); ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // value * 10 + digit stays within kMax exactly when value <= (kMax - digit) / 10. Example:
        // with value 1844674407370955161, digit 5 passes (the bound is 1844674407370955161) and
        // gives 2^64 - 1. Digit 6 fails (the bound is 1844674407370955160) and returns nothing.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Reads a JSON text without keeping it, watching the members of the
// top-level object named "confirm".
class ConfirmWatch final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ConfirmWatch(std::string_view word) : word_(word) {}

    // All three are needed. A top-level object with no "confirm" at all leaves
    // every_one_is_the_word_ at its starting true, and confirm_members_ > 0 turns that away.
    bool confirms() const { return top_is_object_ && confirm_members_ > 0 && every_one_is_the_word_; }

    bool null() override { return value(false); }
    bool boolean(bool) override { return value(false); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    // The comparison is exact and case-sensitive: "wipe" does not confirm "WIPE".
    bool string(string_t& text) override { return value(text == word_); }
    bool binary(binary_t&) override { return value(false); }
    // value(false) runs before depth_ grows, so an object given as the value of "confirm" counts
    // as not the word. Only the outermost container can set top_is_object_.
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        value(false);
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Keys of the top-level object are the only ones read at depth 1.
        if (depth_ == 1 && name == "confirm") {
            // Each repeated "confirm" key is counted, and each one's value is checked, so
            // duplicates cannot hide a wrong value.
            ++confirm_members_;
            confirm_value_next_ = true;
        }
        return true;
    }
    // The comma operator lowers the depth and then returns true, which lets parsing go on.
    bool end_object() override { return --depth_, true; }
    bool start_array(std::size_t) override {
        value(false);
        ++depth_;
        return true;
    }
    bool end_array() override { return --depth_, true; }
    // Returning false makes sax_parse stop and report failure, so malformed text never confirms.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Every value, scalar or the start of a container, passes here; the one
    // right after a "confirm" key is that member's value.
    bool value(bool is_the_word) {
        // The flag is cleared by the first value after the key, whether that value is a scalar or
        // a container's start.
        if (confirm_value_next_) {
            confirm_value_next_ = false;
            every_one_is_the_word_ = every_one_is_the_word_ && is_the_word;
        }
        return true;
    }

    // word_ only views the caller's text, so it must outlive the watcher; body_confirms keeps both
    // inside one call.
    std::string_view word_;
    int depth_ = 0;
    bool top_is_object_ = false;
    int confirm_members_ = 0;
    bool confirm_value_next_ = false;
    bool every_one_is_the_word_ = true;
};

}  // namespace

bool body_has(std::string_view body, std::string_view text) { return body.find(text) != std::string_view::npos; }

std::optional<bool> body_bool(std::string_view body, std::string_view key) {
    std::size_t i = value_start(body, key);
    if (i == std::string_view::npos) return std::nullopt;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
    const std::string_view rest = body.substr(i);
    if (rest.substr(0, 4) == "true") return true;
    if (rest.substr(0, 5) == "false") return false;
    return std::nullopt;
}

BodyNumber<std::uint64_t> body_unsigned(std::string_view body, std::string_view key) {
    using Result = BodyNumber<std::uint64_t>;
    const std::size_t start = value_start(body, key);
    // A key or colon that is missing gives the default, absent, so the setting keeps its value.
    if (start == std::string_view::npos) return {};
    bool negative = false;
    const std::optional<std::uint64_t> magnitude = signed_magnitude(body.substr(start), negative);
    // A quoted number such as "30" starts with '"', has no digit, and so is invalid.
    if (!magnitude) return {Result::Read::invalid, 0};
    // Unsigned arithmetic wraps: "-1" is 2^64 - 1, as a C conversion gives it.
    return {Result::Read::value, negative ? 0 - *magnitude : *magnitude};
}

BodyNumber<std::int32_t> body_mode(std::string_view body) {
    using Result = BodyNumber<std::int32_t>;
    std::size_t i = value_start(body, "mode");
    if (i == std::string_view::npos) return {};
    while (i < body.size() && body[i] == ' ') ++i;
    if (i < body.size() && body[i] == '"') {
        const std::size_t close = body.find('"', i + 1);
        if (close == std::string_view::npos) return {};
        const std::string_view word = body.substr(i + 1, close - i - 1);
        if (word == "minimal" || word == "private") return {Result::Read::value, 0};
        if (word == "standard" || word == "balanced") return {Result::Read::value, 1};
        if (word == "full") return {Result::Read::value, 2};
        if (word == "paused") return {Result::Read::value, 3};
        return {};
    }
    bool negative = false;
    const std::optional<std::uint64_t> magnitude = signed_magnitude(body.substr(i), negative);
    constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int32_t>::max();
    // A negative value may reach one past INT32_MAX. Example: "-2147483648" has magnitude
    // 2147483648 <= 2147483647 + 1 and gives INT32_MIN, while "2147483648" is invalid.
    if (!magnitude || *magnitude > kMaxPositive + (negative ? 1 : 0)) return {Result::Read::invalid, 0};
    // The value is widened to 64 bits so that negating 2^31 fits before it narrows to INT32_MIN.
    const auto value = static_cast<std::int64_t>(*magnitude);
    return {Result::Read::value, static_cast<std::int32_t>(negative ? -value : value)};
}

std::optional<std::string> body_app(std::string_view body) {
    const std::size_t at = body.find("\"app\"");
    if (at == std::string_view::npos) return std::nullopt;
    // 5 is the length of "app" with its quotes. This reader does not use value_start.
    const std::size_t colon = body.find(':', at + 5);
    // "app" without a colon or a quote gives an empty name, which is not the same as nothing;
    // callers only refuse on nothing.
    if (colon == std::string_view::npos) return std::string();
    const std::size_t open = body.find('"', colon + 1);
    if (open == std::string_view::npos) return std::string();
    const std::size_t close = body.find('"', open + 1);
    // Escapes are not decoded, and an escaped quote ends the name at the backslash's quote.
    return std::string(body.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

std::optional<std::int64_t> body_category(std::string_view body) {
    std::size_t i = value_start(body, "category");
    if (i == std::string_view::npos) return std::nullopt;
    while (i < body.size() && body[i] == ' ') ++i;
    // Only '-' is taken as a sign: "+3" reads as no digit and gives nothing.
    const bool negative = i < body.size() && body[i] == '-';
    if (negative) ++i;
    if (i == body.size() || !is_digit(body[i])) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < body.size() && is_digit(body[i]); ++i) {
        const int digit = body[i] - '0';
        // Once the value would pass kMax it stays at kMax for every later digit, so a long run of
        // digits saturates instead of wrapping.
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    if (!negative) return value;
    // A saturated negative becomes INT64_MIN; otherwise "-1" gives -1, the value that clears a
    // category.
    return value == kMax ? std::numeric_limits<std::int64_t>::min() : -value;
}

bool body_confirms(const std::string& body, std::string_view word, int max_nesting) {
    // The depth is checked on the raw text first, so an over-deep body never reaches the parser.
    if (!util::json_nesting_within(body, max_nesting)) return false;
    ConfirmWatch watch(word);
    // Both must hold: the text parses as a whole JSON document, and the watcher saw the confirming
    // object.
    return nlohmann::json::sax_parse(body, &watch) && watch.confirms();
}

}  // namespace velmor::web::detail
