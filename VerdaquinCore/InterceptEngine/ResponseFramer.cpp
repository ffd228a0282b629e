#include "VerdaquinCore/InterceptEngine/ResponseFramer.hpp"

#include <cstdio>

#include "VerdaquinCore/HTTP/HopByHopHeaders.hpp"
#include "VerdaquinCore/InterceptEngine/HTTPHeadWriter.hpp"
#include "VerdaquinCore/Support/Url.hpp"

namespace verdaquin {

ResponseFrame frameResponse(std::string_view method, int status, const HTTPHeaders& headers, bool keepAlive) {
    ResponseFrame frame;
    frame.withBody = !(method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304);
    HTTPHeadWriter head = HTTPHeadWriter::response(status);
    bool sawContentLength = false;
    for (const auto& [name, value] : headers) {
        if (isHopByHopHeader(name)) continue;
        if (!sawContentLength && asciiEqualsIgnoringCase(name, "content-length")) sawContentLength = true;
        head.header(name, value);
    }
    frame.chunked = frame.withBody && !sawContentLength;
    if (frame.chunked) head.header("Transfer-Encoding", "chunked");
    if (!keepAlive) head.header("Connection", "close");
    frame.head = std::move(head).finish();
    return frame;
}

void appendChunk(std::string& into, std::string_view data) {
    if (data.empty()) return;
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    into.append(size, static_cast<std::size_t>(n));
    into += data;
    into += "\r\n";
}

} // namespace verdaquin
