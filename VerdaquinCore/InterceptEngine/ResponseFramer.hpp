#pragma once
// How an upstream answer is framed for the client: status line, the upstream headers minus the
// hop-by-hop ones, chunked coding when the length is unknown, no body for HEAD, 1xx, 204 and
// 304, and "Connection: close" when the connection ends after it; and the chunked coding of
// the body that follows. Pure functions; dispatch writes what they answer.

#include <string>
#include <string_view>

#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"

namespace verdaquin {

struct ResponseFrame {
    /// The complete head, closing empty line included.
    std::string head;
    /// Whether a body follows the head.
    bool withBody = false;
    /// Whether that body is sent in chunked coding.
    bool chunked = false;
};

ResponseFrame frameResponse(std::string_view method, int status, const HTTPHeaders& headers, bool keepAlive);

/// Appends `data` to `into` as one chunk: its size in lower-case hex, CRLF, the data, CRLF. Empty
/// data appends nothing, since an empty chunk would end the body.
void appendChunk(std::string& into, std::string_view data);

/// The end of a chunked body: the last chunk, no trailers.
inline constexpr std::string_view lastChunk = "0\r\n\r\n";

} // namespace verdaquin
