#include <future>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "VerdaquinCore/Rules/RulesStore.hpp"
#include "VerdaquinCore/Support/Files.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestHTTPServer.hpp"

using namespace verdaquin;
using namespace verdaquin::test;

namespace {

const char* kOneHost = R"({"version": 9,
  "hosts": [ {"host": "only.example.com", "rules": [{"path": "/x", "rule": "route"}]} ]})";

// A client loop for the store's HTTP session.
class RulesStoreTest : public ::testing::Test {
protected:
    boost::asio::io_context loop;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{loop.get_executor()};
    std::thread thread{[this] { loop.run(); }};
    std::shared_ptr<HTTPSession> session = HTTPSession::create(loop.get_executor());
    TempDir dir;
    std::filesystem::path cache = dir.path() / "state" / "rules.json";
    std::filesystem::path etag = dir.path() / "state" / "rules.json.etag";
    log::Capture logs;

    RulesStoreTest() { log::setQuiet(true); }
    ~RulesStoreTest() override {
        std::promise<void> done;
        boost::asio::post(loop, [&] {
            session->shutdown();
            done.set_value();
        });
        done.get_future().wait();
        work.reset();
        thread.join();
    }

    void refresh(RulesStore& store) {
        std::promise<void> done;
        boost::asio::co_spawn(loop, store.refresh(), [&](std::exception_ptr) { done.set_value(); });
        done.get_future().wait();
    }
};

} // namespace

TEST_F(RulesStoreTest, StartsFromAUsableCacheElseTheBuiltInRules) {
    struct Case {
        std::optional<std::string> cache;
        bool usesCache;
    } cases[] = {
        {std::nullopt, false},
        {"not json", false},
        {R"({"version": 2, "hosts": []})", false},
        {R"({"version": "1", "hosts": [{"host": "a.b.c", "rules": []}]})", false},
        {kOneHost, true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(cache.parent_path());
        createDirectories(cache.parent_path(), 0700);
        if (c.cache) writeFileAtomically(cache, *c.cache);
        writeFileAtomically(etag, "\"tag\"\n");
        TestHTTPServer server([](const RecordedRequest&) { return Response::text(304, ""); });
        RulesStore store(cache, server.origin() + "/_/rules", session);
        EXPECT_EQ(store.current()->covers("only.example.com"), c.usesCache) << c.cache.value_or("(none)");
        EXPECT_EQ(store.current()->covers("api.anthropic.com"), !c.usesCache);
        refresh(store);
        ASSERT_EQ(server.requestCount(), 1u);
        // The ETag file counts only beside a usable cache, and its line break is not sent.
        EXPECT_EQ(server.requests()[0].header("if-none-match"),
                  c.usesCache ? std::optional<std::string>("\"tag\"") : std::nullopt);
    }
}

TEST_F(RulesStoreTest, RefreshAnswers) {
    const std::string served = "{ \"hosts\" : [ {\"host\":\"new.example.com\",\"rules\":[]} ], \"version\" : 3 }\n";
    struct Case {
        const char* name;
        Response answer;
        bool installs;
        std::optional<std::string> etagAfter; // content of the ETag file afterwards
        const char* logLine;                  // expected log text, or nullptr for none
    } cases[] = {
        {"200 with ETag", Response::text(200, served, {{"ETag", "W/\"v2\""}}), true, "W/\"v2\"", nullptr},
        {"200 without ETag", Response::text(200, served), true, std::nullopt, nullptr},
        {"304", Response::text(304, ""), false, "\"old\"", nullptr},
        {"500", Response::text(500, "oops"), false, "\"old\"", "rules: rules refresh: HTTP 500"},
        {"not a rule document", Response::text(200, "{}"), false, "\"old\"", "rules: rules refresh failed: JSONDecodeError"},
        {"bad rule text", Response::text(200, R"({"version":1,"hosts":[{"host":"a","rules":[{"path":"/","rule":"Route"}]}]})"),
         false, "\"old\"", "rules: rules refresh failed: JSONDecodeError"},
        {"no hosts", Response::text(200, R"({"version":1,"hosts":[]})"), false, "\"old\"", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(cache.parent_path());
        createDirectories(cache.parent_path(), 0700);
        writeFileAtomically(cache, kOneHost);
        writeFileAtomically(etag, "\"old\"");
        TestHTTPServer server([&](const RecordedRequest&) { return c.answer; });
        RulesStore store(cache, server.origin() + "/_/rules", session);
        logs.clear();
        refresh(store);
        EXPECT_EQ(server.requests().at(0).header("if-none-match"), "\"old\"");
        EXPECT_EQ(store.current()->covers("new.example.com"), c.installs);
        EXPECT_EQ(store.current()->covers("only.example.com"), !c.installs);
        // The cache holds the received bytes unchanged, not a re-encoding.
        EXPECT_EQ(readFile(cache), c.installs ? served : std::string(kOneHost));
        EXPECT_EQ(readFile(etag), c.etagAfter);
        if (c.logLine)
            EXPECT_TRUE(logs.contains(c.logLine)) << ::testing::PrintToString(logs.lines());
        else
            EXPECT_EQ(logs.count("rules: "), 0u) << ::testing::PrintToString(logs.lines());
    }
}

TEST_F(RulesStoreTest, AfterAnAnswerWithoutETagTheNextRefreshIsUnconditional) {
    createDirectories(cache.parent_path(), 0700);
    writeFileAtomically(cache, kOneHost);
    writeFileAtomically(etag, "\"old\"");
    TestHTTPServer server([](const RecordedRequest&) {
        return Response::text(200, R"({"version":1,"hosts":[{"host":"n.example","rules":[]}]})");
    });
    RulesStore store(cache, server.origin() + "/_/rules", session);
    refresh(store);
    refresh(store);
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(server.requests()[0].header("if-none-match"), "\"old\"");
    EXPECT_EQ(server.requests()[1].header("if-none-match"), std::nullopt);
}

TEST_F(RulesStoreTest, TransportFailureIsLoggedWithTheErrorType) {
    std::uint16_t closedPort;
    {
        TestHTTPServer gone([](const RecordedRequest&) { return Response::text(200, ""); });
        closedPort = gone.port();
    }
    RulesStore store(cache, "http://127.0.0.1:" + std::to_string(closedPort) + "/_/rules", session);
    refresh(store);
    // In words, with the code after them.
    EXPECT_TRUE(logs.contains("rules: rules refresh failed: connection refused by 127.0.0.1:" +
                              std::to_string(closedPort) + " (URLError -1004)"))
        << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(store.current()->covers("api.anthropic.com"));
}
