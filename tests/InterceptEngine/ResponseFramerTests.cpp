// How an upstream answer is framed for the client, and how its body is chunked: tables, no
// sockets.

#include <gtest/gtest.h>

#include "VerdaquinCore/InterceptEngine/ResponseFramer.hpp"

using namespace verdaquin;

TEST(ResponseFramer, FramesEachKindOfAnswer) {
    struct Case {
        const char* name;
        const char* method;
        int status;
        HTTPHeaders headers;
        bool keepAlive;
        std::string head;
        bool withBody;
        bool chunked;
    };
    const Case cases[] = {
        {"length known: kept, no chunking", "GET", 200, {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}, true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", true, false},
        {"length unknown: chunked", "POST", 200, {{"Content-Type", "text/event-stream"}}, true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
        {"hop-by-hop headers dropped, the upstream's own framing replaced", "GET", 200,
         {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Transfer-Encoding", "chunked"},
          {"Trailer", "X-T"}, {"X-Kept", "1"}},
         true, "HTTP/1.1 200 OK\r\nX-Kept: 1\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
        {"HEAD: the length stays, no body", "HEAD", 200, {{"Content-Length", "1234"}}, true,
         "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false, false},
        {"HEAD without a length: no body, no chunking", "HEAD", 200, {}, true, "HTTP/1.1 200 OK\r\n\r\n", false, false},
        {"204: no body", "DELETE", 204, {}, true, "HTTP/1.1 204 No Content\r\n\r\n", false, false},
        {"304: no body", "GET", 304, {{"ETag", "\"a\""}}, true, "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n",
         false, false},
        {"1xx (no reason phrase known for it): no body", "GET", 103, {{"Link", "</a>"}}, true, "HTTP/1.1 103 \r\nLink: </a>\r\n\r\n", false,
         false},
        {"closing after the answer", "GET", 404, {{"Content-Length", "0"}}, false,
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, false},
        {"unknown status: empty reason", "GET", 799, {{"Content-Length", "0"}}, true,
         "HTTP/1.1 799 \r\nContent-Length: 0\r\n\r\n", true, false},
        {"content-length in any case counts", "GET", 200, {{"content-LENGTH", "3"}}, true,
         "HTTP/1.1 200 OK\r\ncontent-LENGTH: 3\r\n\r\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResponseFrame frame = frameResponse(c.method, c.status, c.headers, c.keepAlive);
        EXPECT_EQ(frame.head, c.head);
        EXPECT_EQ(frame.withBody, c.withBody);
        EXPECT_EQ(frame.chunked, c.chunked);
    }
}

TEST(ResponseFramer, CodesEachPieceOfABodyAsOneChunk) {
    struct Case {
        const char* name;
        std::string before;
        std::string data;
        std::string after;
    };
    const Case cases[] = {
        {"one byte", "", "a", "1\r\na\r\n"},
        {"size in lower-case hex", "", std::string(10, 'x'), "a\r\n" + std::string(10, 'x') + "\r\n"},
        {"two hex digits", "", std::string(255, 'y'), "ff\r\n" + std::string(255, 'y') + "\r\n"},
        {"past 64 KiB", "", std::string(65537, 'z'), "10001\r\n" + std::string(65537, 'z') + "\r\n"},
        {"appended after what is pending", "HEAD\r\n\r\n", "hi", "HEAD\r\n\r\n2\r\nhi\r\n"},
        {"data holding CR LF and a chunk end", "", "0\r\n\r\n", "5\r\n0\r\n\r\n\r\n"},
        {"empty data adds nothing (an empty chunk would end the body)", "pending", "", "pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string into = c.before;
        appendChunk(into, c.data);
        EXPECT_EQ(into, c.after);
    }
}
