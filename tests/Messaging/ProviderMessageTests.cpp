#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VerdaquinCore/Account/VerdaquinAuthError.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageCodec.hpp"
#include "VerdaquinCore/Messaging/ProviderMessageHandler.hpp"

using namespace verdaquin;

namespace {

const char* kSessionJSON = R"({"apiBase":"https://platform.verdaquin.ai/api/us1/","email":"user@example.com",)"
                           R"("refreshCredential":"r","region":"us1"})";

DeviceSession session() { return DeviceSession::decodeJSON(kSessionJSON); }

SystemTime at(const char* iso) { return *parseISO8601(iso); }

// Stands in for the engine where a case needs one that fails, lacks a certificate or is absent.
class FakeEngine : public ProviderEngine {
public:
    bool running = true;
    std::optional<std::string> pem = std::string("-----BEGIN CERTIFICATE-----\nMII/+A==\n-----END CERTIFICATE-----\n");
    std::optional<std::string> fingerprint = std::string(64, 'a');
    EngineStatus currentStatus{true, false, 12, EngineNotice::signedOut(), false, at("2026-03-01T10:20:30Z")};
    bool refuseSession = false;
    bool failWidening = false;
    std::vector<std::string> calls;

    bool isRunning() const override { return running; }
    std::optional<std::string> caCertificatePEM() const override { return pem; }
    std::optional<std::string> caFingerprint() const override { return fingerprint; }
    EngineStatus status() const override { return currentStatus; }
    void setSession(const DeviceSession& s) override {
        calls.push_back("setSession " + s.email);
        if (refuseSession) throw VerdaquinAuthError::invalidAPIBase();
    }
    void clearSession() override { calls.push_back("clearSession"); }
    void refreshRules() override { calls.push_back("refreshRules"); }
    void widenCertificate() override {
        calls.push_back("widenCertificate");
        if (failWidening) throw std::runtime_error("disk full");
        pem = "-----BEGIN CERTIFICATE-----\nwidened\n-----END CERTIFICATE-----\n";
        fingerprint = std::string(64, 'b');
    }
};

} // namespace

TEST(ProviderMessageCodecTest, WritesEachMessageByteForByte) {
    EngineStatus running{true, false, 12, EngineNotice::signedOut(), false, at("2026-03-01T10:20:30Z")};
    EngineStatus failing{false, true, 0, EngineNotice::routerUnreachable(at("2026-03-01T10:00:00Z")), std::nullopt,
                         at("2026-03-01T10:20:30Z") + std::chrono::milliseconds(900)};
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {ProviderMessageCodec::encode(ProviderRequest::hello()), R"({"type":"hello","v":1})"},
        {ProviderMessageCodec::encode(ProviderRequest::status()), R"({"type":"status","v":1})"},
        {ProviderMessageCodec::encode(ProviderRequest::widenCertificate()), R"({"type":"widenCertificate","v":1})"},
        {ProviderMessageCodec::encode(ProviderRequest::setSession(session())),
         R"({"session":{"apiBase":"https:\/\/platform.verdaquin.ai\/api\/us1\/","email":"user@example.com",)"
         R"("refreshCredential":"r","region":"us1"},"type":"setSession","v":1})"},
        {ProviderMessageCodec::encode(ProviderResponse::ok()), R"({"type":"ok","v":1})"},
        {ProviderMessageCodec::encode(ProviderResponse::hello(1, true)),
         R"({"engineRunning":true,"type":"hello","v":1,"version":1})"},
        {ProviderMessageCodec::encode(ProviderResponse::error("engine not running")),
         R"({"message":"engine not running","type":"error","v":1})"},
        {ProviderMessageCodec::encode(ProviderResponse::caCertificate("a/b\n", "ff")),
         R"({"pem":"a\/b\n","sha256Fingerprint":"ff","type":"caCertificate","v":1})"},
        {ProviderMessageCodec::encode(ProviderResponse::status(running)),
         R"({"status":{"certificateUpdateAvailable":false,"notice":{"kind":"signedOut"},"routedRequests":12,)"
         R"("running":true,"signedIn":false,"updatedAt":"2026-03-01T10:20:30Z"},"type":"status","v":1})"},
        // Optional members absent, a fraction of a second dropped.
        {ProviderMessageCodec::encode(ProviderResponse::status(failing)),
         R"({"status":{"notice":{"kind":"routerUnreachable","since":"2026-03-01T10:00:00Z"},"routedRequests":0,)"
         R"("running":false,"signedIn":true,"updatedAt":"2026-03-01T10:20:30Z"},"type":"status","v":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected);
}

TEST(ProviderMessageCodecTest, EveryMessageReadsBackEqual) {
    const ProviderRequest requests[] = {
        ProviderRequest::hello(),         ProviderRequest::setSession(session()), ProviderRequest::clearSession(),
        ProviderRequest::caCertificate(), ProviderRequest::status(),              ProviderRequest::refreshRules(),
        ProviderRequest::widenCertificate(),
    };
    for (const auto& r : requests) EXPECT_EQ(ProviderMessageCodec::decodeRequest(ProviderMessageCodec::encode(r)), r);

    auto tokenSession = session();
    tokenSession.token = "t";
    tokenSession.tokenExpiresAt = at("2099-01-01T00:00:00Z");
    EXPECT_EQ(ProviderMessageCodec::decodeRequest(ProviderMessageCodec::encode(ProviderRequest::setSession(tokenSession))),
              ProviderRequest::setSession(tokenSession));

    const ProviderResponse responses[] = {
        ProviderResponse::hello(1, false),
        ProviderResponse::ok(),
        ProviderResponse::caCertificate("-----BEGIN CERTIFICATE-----\n+/+/\n", std::string(64, 'c')),
        ProviderResponse::status({true, true, 5, EngineNotice::sessionExpired(), true, at("2026-01-02T03:04:05Z")}),
        ProviderResponse::status({false, false, 0, std::nullopt, std::nullopt, at("2026-01-02T03:04:05Z")}),
        ProviderResponse::error("could not save session"),
    };
    for (const auto& r : responses)
        EXPECT_EQ(ProviderMessageCodec::decodeResponse(ProviderMessageCodec::encode(r)), r);
}

TEST(ProviderMessageCodecTest, ReadsRequestsByTheirTypeOnly) {
    struct Case {
        const char* bytes;
        std::optional<ProviderRequest::Kind> expected; // nothing: a decoding error
    } cases[] = {
        {R"({"type":"status"})", ProviderRequest::Kind::status},
        {R"({"type":"status","v":7})", ProviderRequest::Kind::status},
        {R"({"type":"hello","v":1,"session":{}})", ProviderRequest::Kind::hello},
        {R"({"type":"refreshRules","v":"x"})", ProviderRequest::Kind::refreshRules},
        {R"({"type":"setSession","v":1})", std::nullopt},
        {R"({"type":"setSession","v":1,"session":{"apiBase":"https://platform.verdaquin.ai/api/us1/"}})",
         std::nullopt},
        {R"({"type":"setSession","v":1,"session":"text"})", std::nullopt},
        {R"({"type":"Hello","v":1})", std::nullopt},
        {R"({"type":"ok","v":1})", std::nullopt},
        {R"({"type":5,"v":1})", std::nullopt},
        {R"({"v":1})", std::nullopt},
        {R"(["hello"])", std::nullopt},
        {R"("hello")", std::nullopt},
        {R"({"type":"hello")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        if (c.expected) {
            EXPECT_EQ(ProviderMessageCodec::decodeRequest(c.bytes).kind(), *c.expected);
        } else {
            EXPECT_THROW(ProviderMessageCodec::decodeRequest(c.bytes), JSONDecodeError);
        }
    }
    const auto decoded = ProviderMessageCodec::decodeRequest(
        R"({"session":{"apiBase":"https:/\/platform.verdaquin.ai/api/us1/","email":"user@example.com",)"
        R"("refreshCredential":"r","region":"us1","extra":1},"type":"setSession"})");
    EXPECT_EQ(decoded, ProviderRequest::setSession(session()));
}

TEST(ProviderMessageCodecTest, ResponsesNeedTheirPayloadWithItsTypes) {
    const char* refused[] = {
        R"({"type":"hello","v":1,"version":1})",
        R"({"type":"hello","v":1,"version":1.5,"engineRunning":true})",
        R"({"type":"hello","v":1,"version":1,"engineRunning":"yes"})",
        R"({"type":"caCertificate","v":1,"pem":"x"})",
        R"({"type":"status","v":1})",
        R"({"type":"status","v":1,"status":{"running":true,"signedIn":true,"routedRequests":1}})",
        R"({"type":"error","v":1})",
        R"({"type":"setSession","v":1})",
    };
    for (const char* bytes : refused) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(ProviderMessageCodec::decodeResponse(bytes), JSONDecodeError);
    }
}

TEST(ProviderMessageCodecTest, RefusesTextThatIsNotUTF8) {
    EXPECT_THROW(ProviderMessageCodec::encode(ProviderResponse::error("bad \xff byte")), ProviderMessageEncodingError);
}

class ProviderMessageHandlerTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::atomic<int> supplied{0};
    bool withEngine = true;
    ProviderMessageHandler handler{[this]() -> std::shared_ptr<ProviderEngine> {
        ++supplied;
        return withEngine ? engine : nullptr;
    }};
};

TEST_F(ProviderMessageHandlerTest, AnswersEachMessageWithItsExactBytes) {
    const std::string certificate =
        R"({"pem":"-----BEGIN CERTIFICATE-----\nMII\/+A==\n-----END CERTIFICATE-----\n","sha256Fingerprint":")" +
        std::string(64, 'a') + R"(","type":"caCertificate","v":1})";
    const std::string status =
        R"({"status":{"certificateUpdateAvailable":false,"notice":{"kind":"signedOut"},"routedRequests":12,)"
        R"("running":true,"signedIn":false,"updatedAt":"2026-03-01T10:20:30Z"},"type":"status","v":1})";
    struct Case {
        const char* message;
        std::string answer;
    } cases[] = {
        {R"({"type":"hello","v":1})", R"({"engineRunning":true,"type":"hello","v":1,"version":1})"},
        {R"({"type":"hello","v":2})", R"({"message":"unsupported protocol version 2","type":"error","v":1})"},
        {R"({"type":"status","v":2.0})", R"({"message":"unsupported protocol version 2","type":"error","v":1})"},
        {R"({"type":"nonsense","v":12})", R"({"message":"unsupported protocol version 12","type":"error","v":1})"},
        {R"({"type":"hello","v":"2"})", R"({"engineRunning":true,"type":"hello","v":1,"version":1})"},
        {R"({"type":"hello","v":1.5})", R"({"engineRunning":true,"type":"hello","v":1,"version":1})"},
        {R"({"type":"status","v":0})", status},
        {R"({"type":"status","v":-3})", status},
        {R"({"type":"status"})", status},
        {R"({"type":"caCertificate","v":1})", certificate},
        {R"({"type":"clearSession","v":1})", R"({"type":"ok","v":1})"},
        {R"({"type":"refreshRules","v":1})", R"({"type":"ok","v":1})"},
        {R"({"type":"pause","v":1})", R"({"message":"malformed request","type":"error","v":1})"},
        {R"({"type":"setSession","v":1})", R"({"message":"malformed request","type":"error","v":1})"},
        {"not json", R"({"message":"malformed request","type":"error","v":1})"},
        {"", R"({"message":"malformed request","type":"error","v":1})"},
        {R"([{"type":"hello","v":2}])", R"({"message":"malformed request","type":"error","v":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(handler.handle(std::string_view(c.message)), c.answer);
    }
    // Only the refresh and the clearing reached the engine; unsupported versions never did.
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"clearSession", "refreshRules"}));
}

TEST_F(ProviderMessageHandlerTest, WithoutAnEngineOnlyHelloIsAnswered) {
    withEngine = false;
    EXPECT_EQ(handler.handle(std::string_view(R"({"type":"hello"})")),
              R"({"engineRunning":false,"type":"hello","v":1,"version":1})");
    for (const char* type : {"status", "clearSession", "caCertificate", "refreshRules", "widenCertificate"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(handler.handle(std::string_view(std::string(R"({"type":")") + type + R"(","v":1})")),
                  R"({"message":"engine not running","type":"error","v":1})");
    }
    EXPECT_EQ(handler.handle(ProviderRequest::setSession(session())), ProviderResponse::error("engine not running"));
    EXPECT_EQ(supplied.load(), 7);
}

TEST_F(ProviderMessageHandlerTest, EngineFailuresBecomeFixedTexts) {
    engine->refuseSession = true;
    EXPECT_EQ(handler.handle(ProviderRequest::setSession(session())), ProviderResponse::error("could not save session"));

    engine->failWidening = true;
    EXPECT_EQ(handler.handle(ProviderRequest::widenCertificate()), ProviderResponse::error("could not update certificate"));

    engine->pem.reset();
    EXPECT_EQ(handler.handle(ProviderRequest::caCertificate()), ProviderResponse::error("certificate unavailable"));
    engine->pem = "pem";
    engine->fingerprint.reset();
    EXPECT_EQ(handler.handle(ProviderRequest::caCertificate()), ProviderResponse::error("certificate unavailable"));

    EXPECT_EQ(engine->calls,
              (std::vector<std::string>{"setSession user@example.com", "widenCertificate"}));
}

TEST_F(ProviderMessageHandlerTest, SessionAndWideningSucceed) {
    EXPECT_EQ(handler.handle(ProviderRequest::setSession(session())), ProviderResponse::ok());
    // The certificate in force after the widening is the one returned.
    EXPECT_EQ(handler.handle(ProviderRequest::widenCertificate()),
              ProviderResponse::caCertificate("-----BEGIN CERTIFICATE-----\nwidened\n-----END CERTIFICATE-----\n",
                                              std::string(64, 'b')));
}

TEST_F(ProviderMessageHandlerTest, AnAnswerThatCannotBeEncodedIsTheFixedFiftyBytes) {
    engine->pem = "\xC3\x28 not UTF-8";
    const std::string answer = handler.handle(std::string_view(R"({"type":"caCertificate","v":1})"));
    EXPECT_EQ(answer, R"({"message":"encoding failed","type":"error","v":1})");
    EXPECT_EQ(answer.size(), 50u);
}

TEST_F(ProviderMessageHandlerTest, AThrowingSupplierCountsAsNoEngine) {
    ProviderMessageHandler throwing([]() -> std::shared_ptr<ProviderEngine> { throw std::runtime_error("no dir"); });
    EXPECT_EQ(throwing.handle(ProviderRequest::hello()), ProviderResponse::hello(1, false));
    EXPECT_EQ(throwing.handle(ProviderRequest::status()), ProviderResponse::error("engine not running"));
}
