// The request-head check the HTTP host runs before the HTTP library reads anything: what it
// accepts, and that every way of writing a head that another reader could split differently is
// refused.

#include <gtest/gtest.h>

#include <string>

#include "app/http/http_head.hpp"

namespace korvel::http {
namespace app_http_head_test {
namespace {

TEST(HttpHead, AWellFormedHeadIsReadAsItCame) {
    const std::string text =
        "POST /cmd/operate?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\ncookie:\t a=1 \r\nContent-Length: 2\r\n\r\n";
    const auto head = parse_head(text);
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->path(), "/cmd/operate");
    EXPECT_EQ(head->query(), "x=1");
    EXPECT_EQ(head->version, "HTTP/1.1");
    EXPECT_EQ(head->count("host"), 1);
    EXPECT_EQ(head->first("Cookie"), "a=1");
    EXPECT_FALSE(head->first("Origin"));

    EXPECT_TRUE(parse_head("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(parse_head("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Raw bytes above 0x7F: never in a target, allowed in a value.
    EXPECT_FALSE(parse_head("GET /\xE4\xB8\x80 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(parse_head("GET / HTTP/1.1\r\nX: caf\xC3\xA9\r\n\r\n"));
}

TEST(HttpHead, AnythingAnotherReaderCouldSplitDifferentlyIsMalformed) {
    const char* const cases[] = {
        "get / HTTP/1.1\r\n\r\n",                          // methods are upper case
        "GETS / HTTP/1.1\r\n\r\n",                         // no such method
        "GET  / HTTP/1.1\r\n\r\n",                         // two spaces
        "GET / HTTP/1.1 \r\n\r\n",                         // a trailing space
        "GET /a b HTTP/1.1\r\n\r\n",                       // a space in the target
        "GET http://x/ HTTP/1.1\r\n\r\n",                  // not origin-form
        "GET /#frag HTTP/1.1\r\n\r\n",                     // a fragment
        "GET / HTTP/2.0\r\n\r\n",                          // another version
        "GET / http/1.1\r\n\r\n",                          //
        "GET /\r\n\r\n",                                   // no version
        "GET / HTTP/1.1\nHost: a\r\n\r\n",                 // a bare LF ends a line for some readers
        "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n",         // a bare CR
        "GET / HTTP/1.1\n\n",                              // a head of bare LFs
        "GET / HTTP/1.1\r\nHost : a\r\n\r\n",              // space before the colon
        "GET / HTTP/1.1\r\nHo st: a\r\n\r\n",              // space in a name
        "GET / HTTP/1.1\r\nHost a\r\n\r\n",                // no colon
        "GET / HTTP/1.1\r\n: a\r\n\r\n",                   // no name
        "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",            // a folded line
        "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n",              // a control character
        "GET / HTTP/1.1\r\nX: a\x7F\r\n\r\n",              //
        "GET / HTTP/1.1\r\nHost: a\r\n",                   // no empty line
        "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",    // a second head behind the first
        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 1, 2\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    for (const char* text : cases) {
        const auto head = parse_head(text);
        ASSERT_FALSE(head) << text;
        EXPECT_EQ(head.error().status, 400) << text;
    }
}

TEST(HttpHead, AHeadBeyondTheLimitIs431) {
    std::string text = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
    const auto head = parse_head(text);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().status, 431);

    text = "GET / HTTP/1.1\r\nX: ";
    text += std::string(kMaxHeadBytes - text.size() - 4, 'a') + "\r\n\r\n";
    EXPECT_TRUE(parse_head(text));
}

}  // namespace
}  // namespace app_http_head_test
}  // namespace korvel::http
