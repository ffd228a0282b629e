#pragma once
// HTTPHeadWriter: the one writer of HTTP/1.1 heads the engine sends (answers to clients, the
// handshake replayed to an origin). Appends to one string, so a head costs one allocation or
// two. Plain value; any thread.

#include <string>
#include <string_view>

namespace verdaquin {

/// The standard reason phrase of an HTTP/1.1 status code, empty for codes without one.
std::string_view reasonPhrase(int status);

class HTTPHeadWriter {
public:
    /// "HTTP/1.1 STATUS REASON".
    static HTTPHeadWriter response(int status);
    /// "METHOD TARGET HTTP/1.1".
    static HTTPHeadWriter request(std::string_view method, std::string_view target);

    HTTPHeadWriter& header(std::string_view name, std::string_view value);
    /// The head with its closing empty line.
    std::string finish() &&;

private:
    std::string text_;
};

} // namespace verdaquin
