// The request parser on whole byte strings and on bytes that arrive in pieces.

#include "web/http_request_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmor::web {
namespace {

// The parts of a parsed request the table compares; header contents are checked in a test of their
// own.
struct Expect {
    std::string method, path, body;
};

// One row of the table: the raw input and either the request it must yield or nothing when parsing
// fails.
struct Case {
    const char* name;
    std::string bytes;
    std::optional<Expect> result;  // nothing: closed without a reply
};

// Each row goes through parse_request_bytes in a single call, so reads in pieces and pipelining
// play no part here; the rows cover the body length rules, the size limits and the refusals.
TEST(RequestParser, WholeRequests) {
    // Exactly 4194304 bytes (4 MiB), the body size the "largest body" row accepts; the next row
    // asks for one byte more and fails before any body is sent.
    const std::string big(4194304, 'x');
    // Worked rows: "Content-Length: 3abc" is read as 3, so only "hel" of "hello" becomes the body;
    // with 10 announced and "abc" present the whole-input parse keeps the three bytes; a trailing
    // request is never swallowed into the body.
    const Case cases[] = {
        {"bare request line", "GET / HTTP/1.1\r\n\r\n", Expect{"GET", "/", ""}},
        {"method case kept, query kept", "get /api/v1/graph?limit=5 HTTP/1.1\r\nHost: a\r\n\r\n",
         Expect{"get", "/api/v1/graph?limit=5", ""}},
        {"no version is fine", "GET /x\r\n\r\n", Expect{"GET", "/x", ""}},
        {"body by Content-Length", "POST /q HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", Expect{"POST", "/q", "hello"}},
        {"leading digits only", "POST /q HTTP/1.1\r\nContent-Length: 3abc\r\n\r\nhello", Expect{"POST", "/q", "hel"}},
        {"name in any case", "POST /q HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nhello", Expect{"POST", "/q", "hello"}},
        {"a next request is not this one's body", "POST /q HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET / HTTP/1.1\r\n\r\n",
         Expect{"POST", "/q", "hi"}},
        {"short body at end of input", "POST /q HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", Expect{"POST", "/q", "abc"}},
        {"largest body", "POST /q HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + big, Expect{"POST", "/q", big}},
        {"body one over the limit", "POST /q HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", std::nullopt},
        {"length without digits", "POST /q HTTP/1.1\r\nContent-Length: abc\r\n\r\n", std::nullopt},
        {"length past 64 bits", "POST /q HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n", std::nullopt},
        {"negative length", "POST /q HTTP/1.1\r\nContent-Length: -1\r\n\r\n", std::nullopt},
        {"no path", "GET\r\n\r\n", std::nullopt},
        {"empty request line", "\r\n\r\n", std::nullopt},
        {"header block never ends", "GET / HTTP/1.1\r\n" + std::string(20000, 'a'), std::nullopt},
        {"cut-off header block", "GET / HTTP/1.1\r\nHost: x\r\n", std::nullopt},
        {"two lengths", "POST /q HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", std::nullopt},
        {"two hosts", "GET / HTTP/1.1\r\nHost: localhost\r\nHOST: evil.example\r\n\r\n", std::nullopt},
        {"blank before the colon", "GET / HTTP/1.1\r\nHost : evil.example\r\n\r\n", std::nullopt},
        {"chunked", "POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", std::nullopt},
        {"identity coding", "POST /q HTTP/1.1\r\ntransfer-encoding: Identity \r\nContent-Length: 2\r\n\r\nhi",
         Expect{"POST", "/q", "hi"}},
        {"binary bytes", std::string("\x00\xff\x01 \x02\r\n\r\n", 9), Expect{std::string("\x00\xff\x01", 3), "\x02", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequest req;
        // A false return stands for a connection closed without a reply, as the Case field
        // describes.
        bool ok = parse_request_bytes(c.bytes, req);
        // An ASSERT ends the whole test at the first mismatch, so a row wrongly accepted never
        // reaches the dereference of an empty c.result below.
        ASSERT_EQ(ok, c.result.has_value());
        if (!ok) continue;
        EXPECT_EQ(req.method, c.result->method);
        EXPECT_EQ(req.path, c.result->path);
        EXPECT_EQ(req.body, c.result->body);
    }
}

// Leading blanks and tabs are trimmed from values, a line with no colon is skipped, and names that
// differ only in case end up as one entry.
TEST(RequestParser, HeaderNamesAndValues) {
    WebRequest req;
    ASSERT_TRUE(parse_request_bytes(
        "GET / HTTP/1.1\r\nHost: \t localhost:9477\r\nx-velmor-token: a\r\nX-Velmor-Token:b\r\nno colon here\r\n"
        "Dup: 1\r\ndUP: 2\r\nEmpty:\r\n\r\n",
        req));
    EXPECT_EQ(req.headers.at("Host"), "localhost:9477");
    // One name in any case: the later line wins, whatever case either used.
    EXPECT_EQ(*req.header("x-velmor-token"), "b");
    EXPECT_EQ(*req.header("X-VELMOR-TOKEN"), "b");
    // Dup and dUP also merge, keeping the later value; repeated names are refused only for Host
    // and Content-Length, as the refusal tests show.
    EXPECT_EQ(req.headers.at("Dup"), "2");
    // An empty value is kept as an empty string, not dropped.
    EXPECT_EQ(req.headers.at("Empty"), "");
    // Four entries: Host, the token, Dup and Empty; the colonless line adds none.
    EXPECT_EQ(req.headers.size(), 4u);
    // header() returns a pointer that is null for an absent name; a prefix of a stored name does
    // not match.
    EXPECT_EQ(req.header("Hos"), nullptr);
}

// A bad head gives 400, and a transfer coding other than identity gives 501, reported as the
// refuse state rather than a plain close.
TEST(RequestParser, RefusalsNameTheirStatus) {
    struct Case {
        const char* name;
        std::string head;
        int status;
    } cases[] = {
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nCONTENT-LENGTH: 2\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nhost: a\r\nHost: a\r\n\r\n", 400},
        {"tab in the name", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", 400},
        {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"gzip then chunked", "POST / HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n", 501},
    };
    // "gzip, chunked" is refused even with a Content-Length present, while the identity coding in
    // the WholeRequests table is accepted alongside one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser p;
        // Each head is complete, so the decision comes from one feed with no body bytes needed.
        EXPECT_EQ(p.feed(c.head), RequestParser::State::refuse);
        EXPECT_EQ(p.refusal_status(), c.status);
    }
}

TEST(RequestParser, HeadBeforeBodyAndPipelinedRequests) {
    // The head is ready alone; the body bytes wait for the server's decision.
    RequestParser p;
    // The head arrives with three of the five body bytes; feed stops at head_ready and keeps "hel"
    // buffered, which is why the body is still empty.
    ASSERT_EQ(p.feed("POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel"), RequestParser::State::head_ready);
    EXPECT_EQ(p.request().path, "/a");
    EXPECT_EQ(p.request().body, "");
    EXPECT_EQ(p.content_length(), 5u);
    EXPECT_FALSE(p.drop_body());  // two bytes still to come
    // read_body commits to collecting the body, and wanted() asks for exactly the 5 − 3 = 2
    // missing bytes, so a read does not run into the next request.
    EXPECT_EQ(p.read_body(), RequestParser::State::need_more);
    EXPECT_EQ(p.wanted(), 2u);
    // "lo" completes the body; the rest, the start of GET /b, stays buffered.
    EXPECT_EQ(p.feed("loGET /b HTTP/1.1\r\n"), RequestParser::State::ready);
    EXPECT_EQ(p.take_request().body, "hello");
    // What followed the body starts the next request.
    EXPECT_TRUE(p.has_pending());
    // The buffered GET /b head still lacks its blank line, so after take_request the parser waits
    // again.
    EXPECT_EQ(p.state(), RequestParser::State::need_more);
    EXPECT_EQ(p.feed("\r\n"), RequestParser::State::head_ready);
    EXPECT_EQ(p.request().path, "/b");

    // Three requests in one read, the middle one with a body nobody wants.
    RequestParser q;
    // One feed stops at the first head; each later request is reached by finishing the current
    // one, with no further input.
    ASSERT_EQ(q.feed("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /3 HTTP/1.1\r\n\r\n"),
              RequestParser::State::head_ready);
    // GET /1 has no Content-Length, so there is nothing to drop and drop_body succeeds.
    ASSERT_TRUE(q.drop_body());
    EXPECT_EQ(q.take_request().path, "/1");
    ASSERT_EQ(q.state(), RequestParser::State::head_ready);
    // Here drop_body discards the three buffered bytes "xyz", so the taken request has an empty
    // body and /3 begins right after them.
    ASSERT_TRUE(q.drop_body());
    WebRequest second = q.take_request();
    EXPECT_EQ(second.path, "/2");
    EXPECT_EQ(second.body, "");
    ASSERT_EQ(q.state(), RequestParser::State::head_ready);
    // A request without a body goes from head_ready to ready through read_body without any input.
    ASSERT_EQ(q.read_body(), RequestParser::State::ready);
    EXPECT_EQ(q.take_request().path, "/3");
    EXPECT_FALSE(q.has_pending());
    EXPECT_EQ(q.state(), RequestParser::State::need_more);
}

TEST(RequestParser, BytesInPiecesAndReadSizes) {
    RequestParser p;
    EXPECT_EQ(p.wanted(), 4095u);
    EXPECT_FALSE(p.started());
    const std::string text = "POST /a HTTP/1.1\r\nContent-Length: 6000\r\n\r\n";
    // Every byte but the final LF is fed alone, and each must leave the parser at need_more,
    // including after "\r\n\r".
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        ASSERT_EQ(p.feed(text.substr(i, 1)), RequestParser::State::need_more);
    }
    EXPECT_TRUE(p.started());
    ASSERT_EQ(p.feed("\n"), RequestParser::State::head_ready);
    EXPECT_EQ(p.wanted(), 4095u);  // nothing of the body is read before it is wanted
    EXPECT_EQ(p.read_body(), RequestParser::State::need_more);
    // Once the body is wanted, a read asks for 4096 bytes although 6000 remain.
    EXPECT_EQ(p.wanted(), 4096u);
    EXPECT_EQ(p.feed(std::string(4096, 'b')), RequestParser::State::need_more);
    // 6000 − 4096 leaves 1904, and wanted() asks for no more than that.
    EXPECT_EQ(p.wanted(), 6000u - 4096u);
    // 1904 'c' bytes end the body; the five extra bytes stay outside it, so the body is 6000 bytes
    // ending in 'c'.
    EXPECT_EQ(p.feed(std::string(1904, 'c') + "extra"), RequestParser::State::ready);
    WebRequest req = p.take_request();
    EXPECT_EQ(req.body.size(), 6000u);
    EXPECT_EQ(req.body.back(), 'c');
}

TEST(RequestParser, HeaderLimitWithoutBlankLine) {
    RequestParser p;
    std::string chunk(4095, 'h');
    RequestParser::State s = RequestParser::State::need_more;
    int reads = 0;
    // Feeding stops at the first state that is not need_more.
    while (s == RequestParser::State::need_more) {
        s = p.feed(chunk);
        ++reads;
    }
    // The block has no line break at all, so it never ends; the parser gives up with close, not
    // refuse.
    EXPECT_EQ(s, RequestParser::State::close);
    EXPECT_EQ(reads, 5);  // 16380 bytes are not yet the limit; 20475 are
}

// The CR and LF of the blank line come in different reads, so the terminator must be found across
// the boundary between feeds.
TEST(RequestParser, TerminatorSplitAcrossReads) {
    RequestParser p;
    EXPECT_EQ(p.feed("GET /x HTTP/1.1\r\n\r"), RequestParser::State::need_more);
    EXPECT_EQ(p.feed("\n"), RequestParser::State::head_ready);
    EXPECT_EQ(p.request().path, "/x");
}

}  // namespace
}  // namespace velmor::web
