#include "VerdaquinCore/Account/APIBase.hpp"
#include "VerdaquinCore/Account/Endpoints.hpp"
#include "VerdaquinCore/Account/SharedPaths.hpp"

#include <gtest/gtest.h>
#include <sstream>

using namespace verdaquin;

namespace {
const std::string prod(Endpoints::productionPlatformHost);
const std::string staging(Endpoints::stagingPlatformHost);
} // namespace

TEST(APIBaseTest, RegionCodes) {
    for (const char* ok : {"eu1", "us12", "ap0", "zz123456789"})
        EXPECT_TRUE(APIBase::isValidRegion(ok)) << ok;
    for (const char* bad :
         {"", "eu", "e1", "EU1", "eU1", "eu1a", "eu-1", " eu1", "eu1 ", "eu1\n", "abc1", "1eu"})
        EXPECT_FALSE(APIBase::isValidRegion(bad)) << bad;
}

TEST(APIBaseTest, AcceptsAndNormalises) {
    struct Case {
        std::string input, url, region;
    } cases[] = {
        {"https://" + prod + "/api/eu1", "https://" + prod + "/api/eu1/", "eu1"},
        {"https://" + prod + "/api/eu1/", "https://" + prod + "/api/eu1/", "eu1"},
        {"https://" + staging + "/api/us22/", "https://" + staging + "/api/us22/", "us22"},
        {"https://" + prod + ":443/api/eu1", "https://" + prod + ":443/api/eu1/", "eu1"},
        // Scheme and host are compared case-insensitively and carried over as written.
        {"HTTPS://PLATFORM.VERDAQUIN.AI/api/eu1", "HTTPS://PLATFORM.VERDAQUIN.AI/api/eu1/", "eu1"},
    };
    for (const auto& c : cases) {
        auto v = APIBase::validate(c.input);
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(v->url.buffer(), c.url) << c.input;
        EXPECT_EQ(v->region, c.region) << c.input;
    }
}

TEST(APIBaseTest, Refusals) {
    const std::string base = "https://" + prod;
    const std::string refused[] = {
        base + "/api/eu1//",            // two trailing slashes
        base + "/api/EU1/",             // upper-case region
        base + "/api/e1/",              // one letter
        base + "/v2/eu1/",              // not "api"
        base + "/api/eu1/x",            // extra segment
        base + "/api/",                 // no region
        base,                           // no path
        base + "api/eu1",               // not a URL with this host
        "http://" + prod + "/api/eu1/", // plain http
        "wss://" + prod + "/api/eu1/",  // other scheme
        base + ":8443/api/eu1/",        // other port
        base + ":80/api/eu1/",          // other port
        base + ":/api/eu1/",            // empty port
        base + "/api/eu1/?",            // empty query
        base + "/api/eu1/?a=b",         // query
        base + "/api/eu1/#",            // empty fragment
        base + "/api/eu1/#top",         // fragment
        "https://user@" + prod + "/api/eu1/",
        "https://@" + prod + "/api/eu1/", // empty user
        "https://user:pw@" + prod + "/api/eu1/",
        "https://eu." + prod + "/api/eu1/", // subdomain of a platform host
        "https://" + prod + ".evil.test/api/eu1/",
        "https://" + prod + "./api/eu1/",           // trailing dot
        "https://platform%2Everdaquin.ai/api/eu1/", // percent-encoded host
        "https://example.com/api/eu1/",
        "//" + prod + "/api/eu1/", // no scheme
        "/api/eu1/",               // relative
        "https://" + prod + "/api/eu1/ x",
        "",
        "not a url",
    };
    for (const auto& url : refused)
        EXPECT_FALSE(APIBase::validate(url)) << url;
}

TEST(APIBaseTest, FromRegion) {
    auto v = APIBase::fromRegion("ap7");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->url.buffer(), "https://" + prod + "/api/ap7/");
    EXPECT_EQ(v->region, "ap7");
    for (const char* bad : {"Ap7", "ap", "a7", ""})
        EXPECT_FALSE(APIBase::fromRegion(bad)) << bad;
}

TEST(EndpointsTest, BuiltInValuesAreConsistent) {
    EXPECT_EQ(Endpoints::proxy().scheme(), "https");
    EXPECT_TRUE(Endpoints::proxy().encoded_path().empty());
    EXPECT_EQ(Endpoints::rules().buffer(), std::string(Endpoints::proxy().buffer()) + "/_/rules");
    EXPECT_EQ(Endpoints::platform().buffer(), "https://" + prod);
    EXPECT_NE(Endpoints::productionPlatformHost, Endpoints::stagingPlatformHost);
    EXPECT_EQ(Endpoints::platformHostDefaultsKey, "VerdaquinPlatformHost");

    std::ostringstream out;
    EXPECT_EQ(printEndpoints(out), 0);
    const std::string expected = "proxy " + std::string(Endpoints::proxy().buffer()) + "\nrules " +
                                 std::string(Endpoints::rules().buffer()) + "\nproductionPlatformHost " +
                                 prod + "\nstagingPlatformHost " + staging + "\nplatform https://" + prod +
                                 "\n";
    EXPECT_EQ(out.str(), expected);
}

TEST(SharedPathsTest, FallsBackToTemporaryDirectory) {
    const auto tmp = std::filesystem::temp_directory_path();
    EXPECT_EQ(SharedPaths::container(), tmp / "verdaquin-mac" / "");
    EXPECT_EQ(SharedPaths::caCertificatePEM(), tmp / "verdaquin-mac" / "ca.pem");
    EXPECT_EQ(SharedPaths::session(), tmp / "verdaquin-mac" / "session.json");
    EXPECT_EQ(SharedPaths::rulesCache(), tmp / "verdaquin-mac" / "rules.json");
    EXPECT_EQ(SharedPaths::status(), tmp / "verdaquin-mac" / "status.json");
}
