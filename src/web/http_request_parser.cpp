// Incremental request parser: header block first (bounded by kHeaderLimit),
// then exactly the announced number of body bytes.

#include "web/http_request_parser.h"

#include <algorithm>
#include <utility>

namespace velmor::web {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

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

    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 1;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        std::string_view h = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? head.size() : nl + 1;
        if (h == "\r") break;
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        request_.headers[std::string(h.substr(0, colon))] = std::string(value);
    }

    content_length_ = 0;
    auto length = request_.headers.find("Content-Length");
    if (length != request_.headers.end() && !parse_length(length->second, content_length_)) {
        return state_ = State::close;
    }
    std::size_t body_start = head_end + kHeadEnd.size();
    std::size_t have = std::min(buffer_.size() - body_start, content_length_);
    request_.body.assign(buffer_, body_start, have);
    std::string().swap(buffer_);
    in_body_ = true;
    state_ = request_.body.size() == content_length_ ? State::ready : State::need_more;
    return state_;
}

WebRequest RequestParser::take_request() {
    WebRequest out = std::move(request_);
    *this = RequestParser();
    return out;
}

bool parse_request_bytes(std::string_view bytes, WebRequest& out) {
    RequestParser parser;
    while (parser.state() == RequestParser::State::need_more && !bytes.empty()) {
        std::size_t n = std::min(parser.wanted(), bytes.size());
        parser.feed(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
    if (parser.end_of_input() != RequestParser::State::ready) return false;
    out = parser.take_request();
    return true;
}

}  // namespace velmor::web
