#include <gtest/gtest.h>

#include <string>

#include "util/base64.h"

namespace {
using varnhold::text::base64Encode;

struct Base64Case {
    const char* name;
    std::string bytes;
    std::string encoded;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, EncodesWithPadding) {
    EXPECT_EQ(base64Encode(GetParam().bytes), GetParam().encoded);
}

// The vectors of RFC 4648, section 10, and bytes that need the whole alphabet.
INSTANTIATE_TEST_SUITE_P(
    Rfc4648, Base64,
    ::testing::Values(
        Base64Case{"empty", "", ""}, Base64Case{"f", "f", "Zg=="}, Base64Case{"fo", "fo", "Zm8="},
        Base64Case{"foo", "foo", "Zm9v"}, Base64Case{"foob", "foob", "Zm9vYg=="},
        Base64Case{"fooba", "fooba", "Zm9vYmE="}, Base64Case{"foobar", "foobar", "Zm9vYmFy"},
        Base64Case{"nul_and_high_bytes", std::string("\0\xff\xfe\x3e\x3f", 5), "AP/+Pj8="}),
    [](const auto& info) { return std::string(info.param.name); });

// The encoder works in slices of 3 MiB: a body just over one slice must come
// out as one unbroken encoding, without padding in the middle.
TEST(Base64Slices, BodyLongerThanOneSliceIsOneEncoding) {
    std::string big(3u << 20, 'a');
    const std::string head = base64Encode(big);
    big += "fo";
    EXPECT_EQ(base64Encode(big), head + "Zm8=");
}

} // namespace
