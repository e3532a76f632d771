// Incremental request parser: the head first (bounded by kHeaderLimit), then,
// once the server has decided it wants it, exactly the announced body.

#include "web/http_request_parser.h"

#include <algorithm>
#include <utility>

namespace velmor::web {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool name_is(std::string_view name, std::string_view wanted) { return HeaderNameEqual{}(name, wanted); }

// Leading decimal digits, or false when there are none or the value passes
// the body limit (the loop stops before it can overflow).
bool parse_length(std::string_view text, std::size_t& out) {
    std::size_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::size_t>(text[i] - '0');
        if (value > RequestParser::kMaxBody) return false;
    }
    if (i == 0) return false;
    out = value;
    return true;
}

bool is_identity(std::string_view coding) {
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    return name_is(coding, "identity");
}

}  // namespace

std::size_t RequestParser::wanted() const {
    if (!in_body_) return kHeaderReadSize;
    return std::min(kBodyReadSize, content_length_ - request_.body.size());
}

RequestParser::State RequestParser::feed(std::string_view bytes) {
    if (state_ != State::need_more || bytes.empty()) return state_;
    started_ = true;
    if (in_body_) {
        std::size_t take = std::min(bytes.size(), content_length_ - request_.body.size());
        request_.body.append(bytes.data(), take);
        buffer_.append(bytes.data() + take, bytes.size() - take);
        if (request_.body.size() == content_length_) state_ = State::ready;
        return state_;
    }
    // Search only the new bytes and the three before them.
    std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(bytes.data(), bytes.size());
    std::size_t end = buffer_.find(kHeadEnd, from);
    if (end == std::string::npos) {
        if (buffer_.size() >= kHeaderLimit) state_ = State::close;
        return state_;
    }
    return parse_head(end);
}

RequestParser::State RequestParser::end_of_input() {
    if (state_ == State::need_more) state_ = in_body_ ? State::ready : State::close;
    return state_;
}

RequestParser::State RequestParser::parse_head(std::size_t head_end) {
    std::string_view head(buffer_.data(), head_end + 2);  // through the last header's line end
    std::size_t line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);

    // Request line: method and target are its first two words.
    std::size_t i = 0;
    auto next_word = [&]() {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        return line.substr(start, i - start);
    };
    std::string_view method = next_word();
    std::string_view target = next_word();
    if (method.empty() || target.empty()) return state_ = State::close;
    request_.method.assign(method);
    request_.path.assign(target);

    // Two readings of where a request ends, or of which host it is for, would
    // let what the guards see differ from what is served: such heads are refused.
    int hosts = 0, lengths = 0;
    bool ambiguous = false, coded = false;
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        std::string_view h = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? head.size() : nl + 1;
        if (h == "\r") break;
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = h.substr(0, colon);
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        // "Host : x" is no Host header to a guard but is one to a lenient reader.
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) ambiguous = true;
        if (name_is(name, "Host")) ++hosts;
        if (name_is(name, "Content-Length")) ++lengths;
        if (name_is(name, "Transfer-Encoding") && !is_identity(value)) coded = true;
        request_.headers.insert_or_assign(std::string(name), std::string(value));
    }
    if (ambiguous || hosts > 1 || lengths > 1) {
        refusal_ = 400;
        return state_ = State::refuse;
    }
    // We read no chunked bodies; taking the chunks for the next request would
    // serve bytes the client meant as data.
    if (coded) {
        refusal_ = 501;
        return state_ = State::refuse;
    }

    content_length_ = 0;
    const std::string* length = request_.header("Content-Length");
    if (length && !parse_length(*length, content_length_)) return state_ = State::close;
    buffer_.erase(0, head_end + kHeadEnd.size());
    return state_ = State::head_ready;
}

RequestParser::State RequestParser::read_body() {
    if (state_ != State::head_ready) return state_;
    std::size_t take = std::min(buffer_.size(), content_length_);
    request_.body.assign(buffer_, 0, take);
    buffer_.erase(0, take);
    buffer_.shrink_to_fit();
    in_body_ = true;
    return state_ = request_.body.size() == content_length_ ? State::ready : State::need_more;
}

bool RequestParser::drop_body() {
    if (state_ != State::head_ready || buffer_.size() < content_length_) return false;
    buffer_.erase(0, content_length_);
    buffer_.shrink_to_fit();
    in_body_ = true;
    state_ = State::ready;
    return true;
}

WebRequest RequestParser::take_request() {
    WebRequest out = std::move(request_);
    std::string rest = std::move(buffer_);
    *this = RequestParser();
    if (!rest.empty()) feed(rest);
    return out;
}

bool parse_request_bytes(std::string_view bytes, WebRequest& out) {
    RequestParser parser;
    while (!bytes.empty() && (parser.state() == RequestParser::State::need_more ||
                              parser.state() == RequestParser::State::head_ready)) {
        if (parser.state() == RequestParser::State::head_ready) {
            parser.read_body();
            continue;
        }
        std::size_t n = std::min(parser.wanted(), bytes.size());
        parser.feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (parser.state() == RequestParser::State::head_ready) parser.read_body();
    if (parser.end_of_input() != RequestParser::State::ready) return false;
    out = parser.take_request();
    return true;
}

}  // namespace velmor::web
