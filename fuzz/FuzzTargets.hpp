#pragma once
// The fuzz entries: one function per parser or decoder, fed one input and returning 0 (as
// libFuzzer wants). Each libFuzzer executable calls one of them (FuzzerMain.cpp); the corpus
// replay test (tests/fuzz) calls every one with every file of its seed corpus,
// fuzz/corpus/<name>/, so the properties they assert are checked in every test run too.

#include <cstddef>
#include <cstdint>

namespace verdaquin::fuzz {

int connectHead(const std::uint8_t* data, std::size_t size);     // corpus "connect-head"
int requestParser(const std::uint8_t* data, std::size_t size);   // corpus "request-parser"
int clientHello(const std::uint8_t* data, std::size_t size);     // corpus "client-hello"
int webSocketFrame(const std::uint8_t* data, std::size_t size);  // corpus "websocket-frame"
int ruleDocument(const std::uint8_t* data, std::size_t size);    // corpus "rule-document"
int providerMessage(const std::uint8_t* data, std::size_t size); // corpus "provider-message"
int sessionFile(const std::uint8_t* data, std::size_t size);     // corpus "session-file"
int quicInitial(const std::uint8_t* data, std::size_t size);     // corpus "quic-initial"
int responseHead(const std::uint8_t* data, std::size_t size);    // corpus "response-head"
int responseParser(const std::uint8_t* data, std::size_t size);  // corpus "response-parser"

} // namespace verdaquin::fuzz
