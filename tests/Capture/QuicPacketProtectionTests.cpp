// Packet protection against the published samples: RFC 9001 appendix A (QUIC version 1) and
// RFC 9369 appendix A (version 2) derive keys from the Destination Connection ID
// 0x8394c8f03e515708 and protect one client Initial with them. The keys, the header protection
// mask, the opened packet and the test-side protector are all checked against those bytes, so the
// reader and the protector the other tests build packets with cannot share one mistake.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VerdaquinCore/Capture/QuicInitialReader.hpp"
#include "VerdaquinCore/Capture/QuicLongHeader.hpp"
#include "VerdaquinCore/Capture/QuicPacketProtection.hpp"
#include "tests/Capture/ClientHelloSamples.hpp"

using namespace verdaquin;
using namespace verdaquin::test;

namespace {

// Both samples carry this CRYPTO frame, then PADDING up to a 1,162-byte payload.
constexpr std::string_view sampleCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c000004130113"
    "02010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce1"
    "5d43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806"
    "048000ffff";
constexpr std::size_t samplePayloadSize = 1162;

constexpr std::string_view v1ProtectedPacket =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c"
    "0bab7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89"
    "eac2308249a02252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e"
    "610ac8b7ec3faf6ad760b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7"
    "961b7f25a9323851f681d582363aa5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7"
    "fe942b330407abf82a4ed7c1b311663ac69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf"
    "330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff2"
    "8f5b766953334113211996d20011a198e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73203a4a13e96f5432ec0fd4a1ee65accd"
    "d5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03adea2e1fbc5aa463d08ca19896d2bf59a07"
    "1b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f355e12d439ff150aab7613499d"
    "bd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbbe2e30ecadd220723"
    "c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d392b905dd"
    "f3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

constexpr std::string_view v2ProtectedPacket =
    "d76b3343cf088394c8f03e5157080000449ea0c95e82ffe67b6abcdb4298b485dd04de806071bf03dceebfa162e75d6c"
    "96058bdbfb127cdfcbf903388e99ad049f9a3dd4425ae4d0992cfff18ecf0fdb5a842d09747052f17ac2053d21f57c5d"
    "250f2c4f0e0202b70785b7946e992e58a59ac52dea6774d4f03b55545243cf1a12834e3f249a78d395e0d18f4d766004"
    "f1a2674802a747eaa901c3f10cda5500cb9122faa9f1df66c392079a1b40f0de1c6054196a11cbea40afb6ef5253cd68"
    "18f6625efce3b6def6ba7e4b37a40f7732e093daa7d52190935b8da58976ff3312ae50b187c1433c0f028edcc4c2838b"
    "6a9bfc226ca4b4530e7a4ccee1bfa2a3d396ae5a3fb512384b2fdd851f784a65e03f2c4fbe11a53c7777c023462239dd"
    "6f7521a3f6c7d5dd3ec9b3f233773d4b46d23cc375eb198c63301c21801f6520bcfb7966fc49b393f0061d974a2706df"
    "8c4a9449f11d7f3d2dcbb90c6b877045636e7c0c0fe4eb0f697545460c806910d2c355f1d253bc9d2452aaa549e27a1f"
    "ac7cf4ed77f322e8fa894b6a83810a34b361901751a6f5eb65a0326e07de7c1216ccce2d0193f958bb3850a833f7ae43"
    "2b65bc5a53975c155aa4bcb4f7b2c4e54df16efaf6ddea94e2c50b4cd1dfe06017e0e9d02900cffe1935e0491d77ffb4"
    "fdf85290fdd893d577b1131a610ef6a5c32b2ee0293617a37cbb08b847741c3b8017c25ca9052ca1079d8b78aebd4787"
    "6d330a30f6a8c6d61dd1ab5589329de714d19d61370f8149748c72f132f0fc99f34d766c6938597040d8f9e2bb522ff9"
    "9c63a344d6a2ae8aa8e51b7b90a4a806105fcbca31506c446151adfeceb51b91abfe43960977c87471cf9ad4074d30e1"
    "0d6a7f03c63bd5d4317f68ff325ba3bd80bf4dc8b52a0ba031758022eb025cdd770b44d6d6cf0670f4e990b22347a7db"
    "848265e3e5eb72dfe8299ad7481a408322cac55786e52f633b2fb6b614eaed18d703dd84045a274ae8bfa73379661388"
    "d6991fe39b0d93debb41700b41f90a15c4d526250235ddcd6776fc77bc97e7a417ebcb31600d01e57f32162a8560cacc"
    "7e27a096d37a1a86952ec71bd89a3e9a30a2a26162984d7740f81193e8238e61f6b5b984d4d3dfa033c1bb7e4f0037fe"
    "bf406d91c0dccf32acf423cfa1e7071010d3f270121b493ce85054ef58bada42310138fe081adb04e2bd901f2f13458b"
    "3d6758158197107c14ebb193230cd1157380aa79cae1374a7c1e5bbcb80ee23e06ebfde206bfb0fcbc0edc4ebec30966"
    "1bdd908d532eb0c6adc38b7ca7331dce8dfce39ab71e7c32d318d136b6100671a1ae6a6600e3899f31f0eed19e3417d1"
    "34b90c9058f8632c798d4490da4987307cba922d61c39805d072b589bd52fdf1e86215c2d54e6670e07383a27bbffb5a"
    "ddf47d66aa85a0c6f9f32e59d85a44dd5d3b22dc2be80919b490437ae4f36a0ae55edf1d0b5cb4e9a3ecabee93dfc6e3"
    "8d209d0fa6536d27a5d6fbb17641cde27525d61093f1b28072d111b2b4ae5f89d5974ee12e5cf7d5da4d6a31123041f3"
    "3e61407e76cffcdcfd7e19ba58cf4b536f4c4938ae79324dc402894b44faf8afbab35282ab659d13c93f70412e85cb19"
    "9a37ddec600545473cfb5a05e08d0b209973b2172b4d21fb69745a262ccde96ba18b2faa745b6fe189cf772a9f84cbfc";

struct PublishedSample {
    const char* name;
    QuicVersion version;
    const char* key;
    const char* iv;
    const char* headerProtection;
    const char* sample;
    const char* mask;
    std::string_view packet;
};

const PublishedSample publishedSamples[] = {
    {"v1", QuicVersion::v1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
     "9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36", v1ProtectedPacket},
    {"v2", QuicVersion::v2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
     "45b95e15235d6f45a6b19cbcb0294ba9", "ffe67b6abcdb4298b485dd04de806071", "94a0c95e80", v2ProtectedPacket},
};

const Bytes sampleConnectionId = fromHex("8394c8f03e515708");

Bytes samplePayload() {
    Bytes payload = fromHex(sampleCryptoFrame);
    payload.resize(samplePayloadSize, 0x00);
    return payload;
}

void PrintTo(const PublishedSample& sample, std::ostream* out) { *out << sample.name; }

class PublishedSampleTest : public ::testing::TestWithParam<PublishedSample> {};

TEST_P(PublishedSampleTest, ClientKeysComeFromTheConnectionId) {
    const auto keys = QuicInitialKeys::forClient(GetParam().version, sampleConnectionId);
    EXPECT_EQ(toHex(keys.key), GetParam().key);
    EXPECT_EQ(toHex(keys.iv), GetParam().iv);
    EXPECT_EQ(toHex(keys.headerProtection), GetParam().headerProtection);
}

TEST_P(PublishedSampleTest, HeaderProtectionMaskComesFromTheSample) {
    const auto keys = QuicInitialKeys::forClient(GetParam().version, sampleConnectionId);
    const Bytes sample = fromHex(GetParam().sample);
    const auto mask = quicHeaderProtectionMask(keys.headerProtection, std::span<const std::uint8_t, 16>(sample.data(), 16));
    EXPECT_EQ(toHex(mask), GetParam().mask);
}

TEST_P(PublishedSampleTest, OpensToItsPacketNumberAndFrames) {
    const Bytes packet = fromHex(GetParam().packet);
    ASSERT_EQ(packet.size(), 1200u);
    const auto header = QuicLongHeader::read(packet);
    ASSERT_EQ(header.status, QuicLongHeader::Status::readable);
    EXPECT_EQ(header.version, GetParam().version);
    EXPECT_EQ(header.type, QuicLongHeader::Type::initial);
    EXPECT_EQ(Bytes(header.destinationConnectionId.begin(), header.destinationConnectionId.end()), sampleConnectionId);
    EXPECT_TRUE(header.sourceConnectionId.empty());
    EXPECT_EQ(header.packetNumberOffset, 18u);
    EXPECT_EQ(header.packetSize, 1200u);

    const auto keys = QuicInitialKeys::forClient(GetParam().version, sampleConnectionId);
    const auto opened = unprotectQuicPacket(packet, header.packetNumberOffset, keys, std::nullopt);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->packetNumber, 2u);
    EXPECT_EQ(toHex(opened->frames), toHex(samplePayload()));
}

TEST_P(PublishedSampleTest, TestProtectorRebuildsThePacketByteForByte) {
    QuicClientInitial initial;
    initial.version = GetParam().version;
    initial.destinationConnectionId = sampleConnectionId;
    initial.packetNumber = 2;
    initial.packetNumberLength = 4;
    initial.frames = samplePayload();
    EXPECT_EQ(toHex(initial.protect()), toHex(fromHex(GetParam().packet)));
}

TEST_P(PublishedSampleTest, ReaderHandsBackTheClientHelloNamingExampleCom) {
    QuicInitialReader reader;
    const auto verdict = reader.feed(fromHex(GetParam().packet), QuicInitialReader::TimePoint{});
    ASSERT_EQ(verdict.status, QuicInitialReader::Status::complete);
    EXPECT_EQ(verdict.connectionId, sampleConnectionId);
    // The frame's data: everything after type 0x06, offset 0x00 and the two-byte length 0x40f1.
    EXPECT_EQ(toHex(verdict.clientHello), toHex(fromHex(sampleCryptoFrame.substr(8))));
    EXPECT_EQ(serverNameOf(verdict.clientHello), "example.com");
}

// Every part of the packet is covered: the protected first byte and packet number through header
// protection and the AEAD's associated data, the connection ID through the keys, the payload and
// the tag through the tag.
TEST_P(PublishedSampleTest, AnyFlippedBitMakesThePacketUnreadable) {
    const Bytes packet = fromHex(GetParam().packet);
    for (std::size_t at : {std::size_t{0}, std::size_t{7}, std::size_t{13}, std::size_t{17}, std::size_t{18},
                           std::size_t{21}, std::size_t{22}, std::size_t{600}, std::size_t{1183}, std::size_t{1199}}) {
        Bytes tampered = packet;
        tampered[at] ^= 0x01;
        QuicInitialReader reader;
        const auto verdict = reader.feed(tampered, QuicInitialReader::TimePoint{});
        EXPECT_EQ(verdict.status, QuicInitialReader::Status::unreadable) << "byte " << at;
        EXPECT_TRUE(verdict.clientHello.empty());
        EXPECT_EQ(reader.connections(), 0u) << "byte " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc, PublishedSampleTest, ::testing::ValuesIn(publishedSamples),
                         [](const ::testing::TestParamInfo<PublishedSample>& sample) { return std::string(sample.param.name); });

struct PacketNumberCase {
    std::optional<std::uint64_t> largest;
    std::uint64_t truncated;
    unsigned bits;
    std::uint64_t expected;
};

TEST(QuicPacketNumber, DecodesToTheNumberClosestToTheNextExpected) {
    const PacketNumberCase cases[] = {
        {0xa82f30ea, 0x9b32, 16, 0xa82f9b32}, // RFC 9000 A.3
        {std::nullopt, 2, 32, 2},
        {std::nullopt, 0, 8, 0},
        {std::nullopt, 0xff, 8, 0xff},
        {0xff, 0x01, 8, 0x101},   // wrapped forward
        {0x100, 0xff, 8, 0xff},   // a late packet from just before
        {0x17f, 0x00, 8, 0x200},  // window edge: 0x100 is exactly half a window back
        {0x3ffffffffffffffe, 0x00, 8, 0x3fffffffffffff00}, // never past 2^62 - 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeQuicPacketNumber(c.largest, c.truncated, c.bits), c.expected)
            << "largest " << (c.largest ? std::to_string(*c.largest) : "none") << " truncated " << c.truncated;
    }
}

} // namespace
