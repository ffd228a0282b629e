#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "VerdaquinCore/Capture/ClientHello.hpp"

using namespace verdaquin;
using Status = ClientHello::Status;

namespace {

// The first flight of a real TLS client (OpenSSL), optionally naming a server and offering
// application protocols (comma-separated, as s_client's -alpn takes them).
std::string opensslClientHello(const char* serverName, const std::string& protocols = {}) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    if (serverName) SSL_set_tlsext_host_name(ssl, serverName);
    if (!protocols.empty()) {
        std::string wire;
        for (std::size_t from = 0; from <= protocols.size();) {
            const std::size_t comma = std::min(protocols.find(',', from), protocols.size());
            wire += static_cast<char>(comma - from) + protocols.substr(from, comma - from);
            from = comma + 1;
        }
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    SSL_connect(ssl); // wants the server's answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

std::string u8(std::size_t v) { return std::string(1, static_cast<char>(v & 0xff)); }
std::string u16(std::size_t v) { return u8(v >> 8) + u8(v); }
std::string u24(std::size_t v) { return u8(v >> 16) + u16(v & 0xffff); }

std::string entry(std::size_t type, const std::string& name) { return u8(type) + u16(name.size()) + name; }
std::string extension(std::size_t type, const std::string& data) { return u16(type) + u16(data.size()) + data; }
std::string serverNameExtension(const std::string& entries) { return extension(0, u16(entries.size()) + entries); }

struct HelloParts {
    std::string extensions;
    std::string sessionId = std::string(32, '\x5a');
    std::optional<std::size_t> handshakeLength; // default: the body's
    std::optional<std::size_t> extensionsLength; // default: the extensions'
    std::size_t handshakeType = 1;
};

std::string hello(const HelloParts& p) {
    std::string body = "\x03\x03" + std::string(32, '\x11') + u8(p.sessionId.size()) + p.sessionId + u16(2) +
                       "\x13\x01" + u8(1) + std::string(1, '\0') +
                       u16(p.extensionsLength.value_or(p.extensions.size())) + p.extensions;
    const std::string handshake = u8(p.handshakeType) + u24(p.handshakeLength.value_or(body.size())) + body;
    return "\x16\x03\x01" + u16(handshake.size()) + handshake;
}

std::string helloNaming(const std::string& name) { return hello({serverNameExtension(entry(0, name))}); }

// An ALPN extension whose list holds `names` (each with its length byte).
std::string alpnExtension(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) list += u8(n.size()) + n;
    return extension(16, u16(list.size()) + list);
}

using Protocols = std::vector<std::string>;

struct Case {
    const char* name;
    std::string bytes;
    Status status;
    std::string serverName = {};
    Protocols protocols = {};
};

std::vector<Case> cases() {
    const std::string other = extension(0x000a, u16(2) + u16(0x001d));
    std::vector<Case> c = {
        {"a real client hello", opensslClientHello("api.openai.com"), Status::serverName, "api.openai.com"},
        {"a real client hello without a server name", opensslClientHello(nullptr), Status::noServerName},
        {"the name is used as sent", helloNaming("API.OpenAI.com"), Status::serverName, "API.OpenAI.com"},
        {"digits, hyphens and a trailing dot", helloNaming("a-1.example."), Status::serverName, "a-1.example."},
        {"the server-name extension after another", hello({other + serverNameExtension(entry(0, "x.test"))}),
         Status::serverName, "x.test"},
        {"an entry of another type is skipped",
         hello({serverNameExtension(entry(7, "skipped") + entry(0, "x.test"))}), Status::serverName, "x.test"},
        {"the first host-name entry wins", hello({serverNameExtension(entry(0, "a.test") + entry(0, "b.test"))}),
         Status::serverName, "a.test"},
        {"no session identifier", hello({serverNameExtension(entry(0, "x.test")), ""}), Status::serverName, "x.test"},
        {"bytes after the first record are not looked at", helloNaming("x.test") + helloNaming("y.test"),
         Status::serverName, "x.test"},
        {"no extensions", hello({""}), Status::noServerName},
        {"no server-name extension", hello({other}), Status::noServerName},
        {"only entries of other types", hello({serverNameExtension(entry(1, "x.test"))}), Status::noServerName},
        {"an empty name", helloNaming(""), Status::noServerName},
        {"not a handshake record", "GET / HTTP/1.1\r\nHost: x.test\r\n\r\n", Status::noServerName},
        {"a server hello", hello({serverNameExtension(entry(0, "x.test")), std::string(32, 'a'), {}, {}, 2}),
         Status::noServerName},
        {"a record of 3 bytes", std::string("\x16\x03\x01\x00\x03\x01\x00\x00", 8), Status::noServerName},
        {"a handshake too short to hold a session identifier", "\x16\x03\x01" + u16(40) + "\x01" + u24(36) +
                                                                   std::string(36, '\x03'),
         Status::noServerName},
        {"a session identifier running past the end", hello({"", std::string(32, 'a'), 36}), Status::noServerName},
        {"a handshake length that ends before the extensions",
         hello({serverNameExtension(entry(0, "x.test")), std::string(32, 'a'), 2 + 32 + 1 + 32 + 2 + 2 + 2}),
         Status::noServerName},
        {"an extension running past the extensions block",
         hello({serverNameExtension(entry(0, "x.test")), std::string(32, 'a'), {}, 8}), Status::noServerName},
        {"an extension running past the record", hello({u16(0) + u16(200) + u16(3)}), Status::noServerName},
        {"an entry running past the name list",
         hello({extension(0, u16(4) + u8(0) + u16(6) + "x.test")}), Status::noServerName},
        {"an entry running past the extension", hello({extension(0, u16(9) + u8(0) + u16(6) + "x.t")}),
         Status::noServerName},
        {"a list too short for an entry header", hello({extension(0, u16(2) + u8(0) + u8(0))}), Status::noServerName},
        {"an extension too short for the list length", hello({extension(0, u8(0))}), Status::noServerName},

        // Application protocols (ALPN), wherever the extension stands.
        {"a real client hello offering h2 only", opensslClientHello("api.openai.com", "h2"), Status::serverName,
         "api.openai.com", {"h2"}},
        {"a real client hello offering h2 and http/1.1", opensslClientHello("api.openai.com", "h2,http/1.1"),
         Status::serverName, "api.openai.com", {"h2", "http/1.1"}},
        {"a real client hello offering protocols without a server name", opensslClientHello(nullptr, "h2,h3"),
         Status::noServerName, "", {"h2", "h3"}},
        {"ALPN before the server name", hello({alpnExtension({"h2"}) + serverNameExtension(entry(0, "x.test"))}),
         Status::serverName, "x.test", {"h2"}},
        {"ALPN after another extension and the server name",
         hello({other + serverNameExtension(entry(0, "x.test")) + alpnExtension({"h2", "http/1.1"})}),
         Status::serverName, "x.test", {"h2", "http/1.1"}},
        {"ALPN beside an unusable name", hello({serverNameExtension(entry(0, "a b")) + alpnExtension({"h2"})}),
         Status::noServerName, "", {"h2"}},
        {"names are kept byte for byte", hello({alpnExtension({"HTTP/1.1", std::string("\0\xff\n", 3)})}),
         Status::noServerName, "", {"HTTP/1.1", std::string("\0\xff\n", 3)}},
        {"a name of 255 bytes", hello({alpnExtension({std::string(255, 'p')})}), Status::noServerName, "",
         {std::string(255, 'p')}},
        {"only the first ALPN extension counts", hello({alpnExtension({"h2"}) + alpnExtension({"http/1.1"})}),
         Status::noServerName, "", {"h2"}},
        {"ALPN before an extension that runs past the block",
         hello({alpnExtension({"h2"}) + u16(0x15) + u16(400) + "xx"}), Status::noServerName, "", {"h2"}},
        {"ALPN within an extension that runs past the block is not seen",
         hello({u16(0x15) + u16(200) + alpnExtension({"h2"})}), Status::noServerName},
        {"an empty protocol name spoils the list", hello({alpnExtension({"h2", ""})}), Status::noServerName},
        {"an empty protocol list", hello({extension(16, u16(0))}), Status::noServerName},
        {"a name running past the list", hello({extension(16, u16(3) + u8(5) + "h2")}), Status::noServerName},
        {"a list shorter than the extension", hello({extension(16, u16(3) + u8(2) + "h2" + "x")}),
         Status::noServerName},
        {"a list longer than the extension", hello({extension(16, u16(4) + u8(2) + "h2")}), Status::noServerName},
        {"an ALPN extension too short for the list length", hello({extension(16, u8(0))}), Status::noServerName},
        {"no ALPN in a server hello", hello({alpnExtension({"h2"}), std::string(32, 'a'), {}, {}, 2}),
         Status::noServerName},
    };
    // Names that are not host names never come out: they could end up in a CONNECT line.
    for (const std::string& bad : {std::string("a b.test"), std::string("a\r\nb.test"), std::string("x.test\r\n"),
                                  std::string("x.test:443"), std::string("x.test/"), std::string("x\0.test", 7),
                                  std::string("\xc3\xa9.test"), std::string("\xff.test"), std::string("a_b.test"),
                                  std::string("user@x.test"), std::string("[::1]"), std::string("x.test\x7f")}) {
        c.push_back({"an unusable name", helloNaming(bad), Status::noServerName});
    }
    return c;
}

std::string show(const ClientHello& r) {
    std::string text = "?";
    switch (r.status) {
    case Status::needMore:
        text = "needMore";
        break;
    case Status::noServerName:
        text = "noServerName";
        break;
    case Status::serverName:
        text = "serverName " + r.serverName;
        break;
    }
    if (!r.protocols.empty()) {
        text += " protocols";
        for (const auto& p : r.protocols) text += " [" + p + "]";
    }
    return text;
}

// The first verdict other than needMore when `input` arrives in the given reads, with how many
// bytes had been read then; the buffer grows by each read, as in the provider.
std::pair<std::string, std::size_t> firstVerdict(const std::string& input, const std::vector<std::size_t>& cuts) {
    std::string buffer;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        buffer += input.substr(from, end - from);
        from = end;
        const auto r = ClientHello::read(buffer);
        if (r.status != Status::needMore) return {show(r), buffer.size()};
    }
    return {"needMore", buffer.size()};
}

} // namespace

TEST(ClientHello, ReadsWholeRecords) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(ClientHello::read(c.bytes)), show({c.status, c.serverName, c.protocols}));
    }
}

// However the record is cut into reads, the verdict comes once the first record is complete
// (or, for a record that is not a handshake, once its header has arrived) and equals the
// verdict on the whole.
TEST(ClientHello, SameVerdictAtEverySplitAndByteByByte) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto whole = show(ClientHello::read(c.bytes));
        const bool handshake = c.bytes[0] == '\x16';
        const std::size_t recordEnd =
            handshake ? 5 + ((static_cast<unsigned char>(c.bytes[3]) << 8) | static_cast<unsigned char>(c.bytes[4])) : 5;
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
            const auto [verdict, at] = firstVerdict(c.bytes, {cut});
            ASSERT_EQ(verdict, whole) << "cut at " << cut;
            ASSERT_EQ(at, cut >= recordEnd ? cut : c.bytes.size()) << "cut at " << cut;
        }
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < c.bytes.size(); ++i) everyByte.push_back(i);
        const auto [verdict, at] = firstVerdict(c.bytes, everyByte);
        EXPECT_EQ(verdict, whole);
        EXPECT_EQ(at, recordEnd);
    }
}

TEST(ClientHello, TruncatedRecordsNeedMore) {
    const std::string full = opensslClientHello("api.openai.com");
    for (std::size_t size = 0; size < full.size(); ++size)
        ASSERT_EQ(ClientHello::read(full.substr(0, size)).status, Status::needMore) << size;
}

// A record announcing more than the provider ever buffers stays incomplete at that size, so the
// provider's limit (not the reader) decides.
TEST(ClientHello, OversizedRecordStaysIncompleteAtTheBufferLimit) {
    std::string record = "\x16\x03\x01" + u16(0xffff) + "\x01" + u24(0xfffb);
    record.resize(ClientHello::maxBufferedBytes, 'a');
    EXPECT_EQ(ClientHello::read(record).status, Status::needMore);
    // A record of exactly the largest length is read once whole.
    std::string entries = entry(0, "x.test");
    std::string big = hello({serverNameExtension(entries) + extension(0x15, std::string(0xffff - 200, '\0'))});
    EXPECT_EQ(show(ClientHello::read(big)), "serverName x.test");
}

TEST(ClientHello, OnlyAClientOfferingProtocolsWithoutHTTP11IsOneInterceptionCannotServe) {
    struct Row {
        Protocols protocols;
        bool onlyOthers;
    };
    const Row rows[] = {
        {{}, false},
        {{"http/1.1"}, false},
        {{"h2", "http/1.1"}, false},
        {{"http/1.1", "h2"}, false},
        {{"h2"}, true},
        {{"h2", "h3"}, true},
        {{"http/1.0"}, true},
        {{"HTTP/1.1"}, true}, // protocol names compare byte for byte
        {{"http/1.1 "}, true},
    };
    for (const auto& row : rows) {
        ClientHello hello{Status::serverName, "x.test", row.protocols};
        std::string names;
        for (const auto& p : row.protocols) names += "[" + p + "]";
        EXPECT_EQ(hello.offersOnlyOtherProtocols(), row.onlyOthers) << names;
    }
}
