#include "VerdaquinCore/InterceptEngine/HTTPHeadWriter.hpp"

#include <boost/beast/http/status.hpp>

namespace verdaquin {

std::string_view reasonPhrase(int status) {
    if (status < 0 || status > 999) return {};
    const auto code = boost::beast::http::int_to_status(static_cast<unsigned>(status));
    if (code == boost::beast::http::status::unknown) return {};
    auto text = boost::beast::http::obsolete_reason(code);
    return {text.data(), text.size()};
}

HTTPHeadWriter HTTPHeadWriter::response(int status) {
    HTTPHeadWriter w;
    w.text_.reserve(256);
    w.text_ += "HTTP/1.1 ";
    w.text_ += std::to_string(status);
    w.text_ += ' ';
    w.text_ += reasonPhrase(status);
    w.text_ += "\r\n";
    return w;
}

HTTPHeadWriter HTTPHeadWriter::request(std::string_view method, std::string_view target) {
    HTTPHeadWriter w;
    w.text_.reserve(256 + target.size());
    w.text_ += method;
    w.text_ += ' ';
    w.text_ += target;
    w.text_ += " HTTP/1.1\r\n";
    return w;
}

HTTPHeadWriter& HTTPHeadWriter::header(std::string_view name, std::string_view value) {
    text_ += name;
    text_ += ": ";
    text_ += value;
    text_ += "\r\n";
    return *this;
}

std::string HTTPHeadWriter::finish() && {
    text_ += "\r\n";
    return std::move(text_);
}

} // namespace verdaquin
