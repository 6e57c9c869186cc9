/*
 * Exercises the wire codec on bytes held in memory, with no socket. Integers are encoded and
 * decoded one by one, whole frames are compared as hex or against frames built by the test
 * helpers, and headers and bodies are read back from a source. The reading tests depend on order:
 * a header's Param1 supplies the length passed to ReadBody, and each read starts where the last
 * one stopped. The later tests cover body lengths that are over the limit, far larger than what
 * arrives, or several megabytes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TestClient.h"
#include "wire/ConnectionErrors.h"
#include "wire/WireCodec.h"

namespace tarn {
namespace {

// The unsigned loop variable keeps both indexes within 0 to 15: byte 0xba gives digits 11 and 10,
// so "ba".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

TEST(WireCodec, IntegersAreSignedBigEndian) {
  const struct {
    std::int32_t value;
    const char* hex;
  } cases[] = {
      {0, "00000000"},          {1, "00000001"},
      {9001, "00002329"},       {-1, "ffffffff"},
      {-3, "fffffffd"},         {std::numeric_limits<std::int32_t>::max(), "7fffffff"},
      {std::numeric_limits<std::int32_t>::min(), "80000000"},
  };
  for (const auto& c : cases) {
    std::uint8_t bytes[4];
    EncodeInt32(c.value, bytes);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(bytes), 4)), c.hex) << c.value;
    EXPECT_EQ(DecodeInt32(bytes), c.value) << c.hex;
  }
}

TEST(WireCodec, OutFrameIsIntegersThenBody) {
  const std::string body = "abcd";
  const OutFrame frame({3002, 7, 4, 1, 2}, AsBytes(body));
  // Five integers of 4 bytes each plus the 4 bytes of body make 24.
  EXPECT_EQ(frame.size(), 24u);
  EXPECT_EQ(Hex(frame.ToString()), "00000bba" "00000007" "00000004" "00000001" "00000002" "61626364");
  EXPECT_EQ(OutFrame({2004, 0, 0}).ToString(), test::Frame({2004, 0, 0}));
  EXPECT_THROW(OutFrame({1, 2, 3, 4, 5, 6}), std::length_error);
}

TEST(WireCodec, HeaderAndBodyAreReadFromTheSource) {
  const std::string bytes = test::Frame({3001, 4, 77}, "abcd") + test::Frame({4242, -5, 0});
  MemorySource source(AsBytes(bytes));

  const FrameHeader first = ReadFrameHeader(source);
  EXPECT_EQ(first.Code, 3001);
  EXPECT_EQ(first.Param1, 4);
  EXPECT_EQ(first.Param2, 77);
  // A limit of 0 lets this body through, as it does the 5 MB one below, so 0 acts as no limit.
  const Bytes text = ReadBody(source, first.Param1, 0);
  EXPECT_EQ(std::string(text.begin(), text.end()), "abcd");

  // A negative length reads nothing: the next frame starts right after the header.
  const FrameHeader second = ReadFrameHeader(source);
  EXPECT_EQ(second.Code, 4242);
  EXPECT_TRUE(ReadBody(source, second.Param1, 0).empty());
  EXPECT_TRUE(source.AtEnd());
}

TEST(WireCodec, TruncatedInputIsAClosedConnection) {
  // Two integers give 8 bytes, 4 short of the three integers a header needs.
  const std::string bytes = test::Frame({3001, 10}) ;
  MemorySource source(AsBytes(bytes));
  EXPECT_THROW(ReadFrameHeader(source), ConnectionClosed);
}

TEST(WireCodec, BodyAboveTheLimitFailsBeforeAnyByteIsRead) {
  const std::string bytes = "xyz";
  MemorySource source(AsBytes(bytes));
  EXPECT_THROW(ReadBody(source, 1001, 1000), MessageTooLarge);
  EXPECT_EQ(source.Offset(), 0u);
  EXPECT_EQ(ReadBody(source, 3, 3).size(), 3u);  // at the limit is fine
}

// Records how much a reader asks for at once, then ends, as a peer that
// announced two gigabytes and sent a few bytes would.
class StallingSource : public ByteSource {
 public:
  void ReadExact(std::uint8_t*, std::size_t size) override {
    // The size is recorded before the throw, since the test reads it after the call has failed.
    largest_request = std::max(largest_request, size);
    throw ConnectionClosed();
  }
  std::size_t largest_request = 0;
};

TEST(WireCodec, HugeAnnouncedBodyDoesNotReserveItsSize) {
  StallingSource source;
  EXPECT_THROW(ReadBody(source, 2'000'000'000, 0), ConnectionClosed);
  EXPECT_LE(source.largest_request, std::size_t{1} << 20);
}

TEST(WireCodec, LargeBodyArrivesWhole) {
  std::string bytes(5 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
  MemorySource source(AsBytes(bytes));
  const Bytes body = ReadBody(source, static_cast<std::int32_t>(bytes.size()), 0);
  // Asserted, not just expected, because the comparison below walks the whole of body and would
  // run past the end of bytes if body were longer.
  ASSERT_EQ(body.size(), bytes.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), AsBytes(bytes).data()));
}

}  // namespace
}  // namespace tarn
