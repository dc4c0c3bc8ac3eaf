/*
 * Table-driven tests for the endpoint helpers. validate_endpoint turns a configured server URL
 * into a stored origin. same_origin decides whether a candidate URL belongs to a trusted origin.
 * origin_key and record_key give one canonical key per server spelling. safe_segment,
 * path_segment, valid_api_path and decode_component check, encode or decode URL pieces. Every
 * refusal in these tables carries code 2 and no problem detail.
 */
#include "state/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kOrigin = "Endpoint must be an HTTPS origin without credentials, path, query or fragment.";
const std::string kHttps =
    "HTTPS is required; HTTP is allowed only on a numeric loopback address for local development.";
const std::string kSegment = "Provide a single safe resource ID.";
const std::string kNested = "Excessively nested URL encoding is refused.";
const std::string kEncoding = "Invalid URL encoding.";
const std::string kUtf8 = "Invalid UTF-8 URL encoding.";
const std::string kPath = "API path must be an absolute path on the configured Orvanta server.";
const std::string kSecret =
    "Secrets and verification codes cannot be supplied in URL arguments; use a protected JSON file or stdin.";

// expected: the returned text, or the error message when ok is false.
struct Case {
    // ok decides whether expected is compared with the result's value or with its error message.
    std::string input;
    bool ok;
    std::string expected;
};

// gtest evaluates a streamed failure message only when the assertion fails, so error() is read
// only from a failed result. For Status results, which carry no value, the if constexpr skips the
// value comparison.
template <class R>
void expect_outcome(const R& result, const Case& c) {
    if (c.ok) {
        ASSERT_TRUE(result.ok()) << "input: " << c.input << " error: " << result.error().message();
        if constexpr (!std::is_same_v<R, Status>) {
            EXPECT_EQ(result.value(), c.expected) << "input: " << c.input;
        }
    } else {
        ASSERT_FALSE(result.ok()) << "input: " << c.input;
        EXPECT_EQ(result.error().message(), c.expected) << "input: " << c.input;
        EXPECT_EQ(result.error().code(), 2) << "input: " << c.input;
        EXPECT_FALSE(result.error().problem().has_value());
    }
}

// "%41" percent-encoded again n - 1 times: needs n decodings to reach "A".
std::string encoded_times(int n) {
    // Each pass replaces every '%' with "%25". For example, n = 1 gives "%41", n = 2 gives "%2541"
    // and n = 3 gives "%252541".
    std::string s = "%41";
    for (int i = 1; i < n; ++i) {
        std::string next;
        for (char c : s) next += c == '%' ? std::string("%25") : std::string(1, c);
        s = next;
    }
    return s;
}

TEST(Endpoint, ValidateEndpoint) {
    const Case cases[] = {
        {"https://portal.example.test", true, "https://portal.example.test"},
        {"https://portal.example.test/", true, "https://portal.example.test"},
        {"https://portal.example.test///", true, "https://portal.example.test"},
        {"https://Portal.Example.TEST:443", true, "https://Portal.Example.TEST:443"},
        {"HTTPS://portal.example.test", true, "HTTPS://portal.example.test"},
        {"https://portal.example.test:0", true, "https://portal.example.test:0"},
        {"https://portal.example.test:65535", true, "https://portal.example.test:65535"},
        {"https://portal.example.test:65536", false, kOrigin},
        {"https://portal.example.test:8a", false, kOrigin},
        {"https://127.1", true, "https://127.1"},
        {"http://127.0.0.1", true, "http://127.0.0.1"},
        {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
        {"http://127.200.3.4:1/", true, "http://127.200.3.4:1"},
        {"http://[::1]", true, "http://[::1]"},
        {"http://[::1]:8443/", true, "http://[::1]:8443"},
        {"http://[::ffff:127.0.0.1]", true, "http://[::ffff:127.0.0.1]"},
        {"http://portal.example.test", false, kHttps},
        {"http://localhost:8080", false, kHttps},
        {"http://127.1", false, kHttps},
        {"http://0127.0.0.1", false, kHttps},
        {"http://10.0.0.1", false, kHttps},
        {"http://[::2]", false, kHttps},
        {"http://[::ffff:10.0.0.1]", false, kHttps},
        {"ftp://portal.example.test", false, kHttps},
        {"foo://portal.example.test", false, kHttps},
        {"ftp://portal.example.test/x", false, kOrigin},
        {"foo://u@portal.example.test", false, kOrigin},
        {"https://u@portal.example.test", false, kOrigin},
        {"https://@portal.example.test", false, kOrigin},
        {"https://u:p@portal.example.test", false, kOrigin},
        {"https://portal.example.test/x", false, kOrigin},
        {"https://portal.example.test/x/", false, kOrigin},
        {"https://portal.example.test?", false, kOrigin},
        {"https://portal.example.test?a=b", false, kOrigin},
        {"https://portal.example.test#", false, kOrigin},
        {"https:portal.example.test", false, kOrigin},
        {"https:///portal.example.test", false, kOrigin},
        {"https://", false, kOrigin},
        {"https://:443", false, kOrigin},
        {"https://[::1", false, kOrigin},
        {"https://1.2.3.999", false, kOrigin},
        // Hosts that the URL parser admits but libcurl refuses.
        {"https://portal.`xample.com", false, kOrigin},
        {"https://por!tal.example.test", false, kOrigin},
        {"https://a$b.example.test", false, kOrigin},
        {"https://Portal_1.Example-Test", true, "https://Portal_1.Example-Test"},
        {"https://b\xc3\xbc" "cher.example", true, "https://xn--bcher-kva.example"},
        {"portal.example.test", false, kOrigin},
        {"mailto:someone@example.test", false, kOrigin},
        {"", false, kOrigin},
        {" https://portal.example.test", false, kOrigin},
        {"https://portal.example.test ", false, kOrigin},
        {"https://portal.example.test\t", false, kOrigin},
        {"https://portal.example.test\\", false, kOrigin},
        {"https:\\\\portal.example.test", false, kOrigin},
        {"https://portal.example.test\xc2\xa0", false, kOrigin},
        {"https://portal.example.test\xe2\x80\xa8", false, kOrigin},
        {"https://portal.example.test\xc2\x85", false, kOrigin},
        {"https://portal.example.test\xff", false, kOrigin},
    };
    // validate_endpoint returns the stored text, so each accepted row also pins the exact
    // normalised form.
    for (const auto& c : cases) expect_outcome(endpoint::validate_endpoint(c.input), c);
}

// Hosts are read as browsers read them: an internationalised name becomes
// its ASCII (punycode) form, and that form is the stored endpoint.
TEST(Endpoint, InternationalisedHostsBecomeTheirAsciiForm) {
    // An upper-case non-ASCII letter folds to the same ASCII form as its lower-case spelling. The
    // port is kept and the trailing slash is dropped.
    const std::pair<std::string, std::string> accepted[] = {
        {"https://port\xc3\xa1l.example.test", "https://xn--portl-0qa.example.test"},
        {"https://PORT\xc3\x81L.example.test:8443/", "https://xn--portl-0qa.example.test:8443"},
    };
    for (const auto& [input, stored] : accepted) {
        auto r = endpoint::validate_endpoint(input);
        ASSERT_TRUE(r.ok()) << input << ": " << r.error().message();
        EXPECT_EQ(*r, stored);
    }
    // A non-ASCII host does not excuse a path, and such a host is never a loopback address that
    // could allow plain HTTP.
    for (const std::string input : {"https://port\xc3\xa1l.example.test/x\xc3\xa1", "http://port\xc3\xa1l.example.test"}) {
        EXPECT_FALSE(endpoint::validate_endpoint(input).ok()) << input;
    }
}

// Scheme and host compare case-insensitively, but an explicit default port is not equal to an
// absent one here. A user part in either URL gives false, even when both strings are identical. A
// query right after the host still counts as the same origin.
TEST(Endpoint, SameOrigin) {
    struct OriginCase {
        std::string trusted, candidate;
        bool same;
    };
    const OriginCase cases[] = {
        {"https://portal.example.test", "https://portal.example.test/oauth/token", true},
        {"https://portal.example.test", "HTTPS://PORTAL.Example.test/x?y#z", true},
        {"https://Portal.example.test", "https://portal.example.test", true},
        {"https://portal.example.test", "https://portal.example.test?x", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/token", true},
        {"https://portal.example.test:443", "https://portal.example.test/x", false},
        {"https://portal.example.test", "https://portal.example.test:443/x", false},
        {"https://portal.example.test", "https://user@portal.example.test/x", false},
        {"https://portal.example.test", "https://:pw@portal.example.test/x", false},
        {"https://portal.example.test", "http://portal.example.test/x", false},
        {"https://portal.example.test", "https://portal.example.test.evil/x", false},
        {"https://portal.example.test", "https:portal.example.test/x", false},
        {"https://portal.example.test", "https://portal.example.test:99999/x", false},
        {"https://portal.example.test", "", false},
        {"not a url", "not a url", false},
        {"https://u@portal.example.test", "https://u@portal.example.test", false},
        // The authority must start right after "://" and end where every
        // parser ends it, or the text may name another host than it seems.
        {"http://127.0.0.1:8080", "http:/127.0.0.2://127.0.0.1:8080/../../oauth/token", false},
        {"https://portal.example.test", "https:/evil.example://portal.example.test/../../oauth/token", false},
        {"https://portal.example.test", "https:evil.example://portal.example.test/oauth/token", false},
        {"https://portal.example.test", "https://portal.example.test\\@evil.example/oauth/token", false},
        {"https://portal.example.test", "https:///portal.example.test/oauth/token", false},
        {"https://portal.example.test", " https://portal.example.test/oauth/token", false},
        {"https://portal.example.test", "https://portal.example.test/oauth/to ken", false},
        {"https://portal.example.test", "https://portal.example.test:/oauth/token", false},
        {"https://portal.example.test", "https://@portal.example.test/oauth/token", false},
        {"http://[::1]:8080", "http://[::1]:8080/oauth/token", true},
    };
    // The trusted origin comes first and the candidate second. The rows with user parts show the
    // comparison is not symmetric in what it allows.
    for (const auto& c : cases)
        EXPECT_EQ(endpoint::same_origin(c.trusted, c.candidate), c.same) << c.trusted << " vs " << c.candidate;
}

// The key lowercases the scheme and host and writes an IPv4-mapped or shortened IPv4 host in
// dotted decimal. It removes leading zeros from the port, drops 80 for http and 443 for https,
// compresses IPv6 and drops an empty port. The https row with port 80 shows that only the scheme's
// own default port is dropped.
TEST(Endpoint, EverySpellingOfAServerHasOneOriginKey) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://[::ffff:127.0.0.1]:8080", "http://127.0.0.1:8080"},
        {"http://[::FFFF:7f00:1]:08080/", "http://127.0.0.1:8080"},
        {"http://127.1:8080", "http://127.0.0.1:8080"},
        {"https://0x7f.0.0.1", "https://127.0.0.1"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://[0:0::1]:8080", "http://[::1]:8080"},
        {"https://Portal.Example.TEST:443", "https://portal.example.test"},
        {"https://portal.example.test:", "https://portal.example.test"},
        {"https://portal.example.test:8443//", "https://portal.example.test:8443"},
        {"https://portal.example.test:80", "https://portal.example.test:80"},
        {"https://xn--portl-0qa.example.test", "https://xn--portl-0qa.example.test"},
    };
    for (const auto& [text, key] : cases) {
        EXPECT_EQ(endpoint::origin_key(text), key) << text;
        EXPECT_EQ(endpoint::record_key(text), key) << text;
    }
    // Text that does not parse as a server has no origin key, and record_key then falls back to
    // the text unchanged.
    for (const std::string text : {"", "not a url", "https://", "mailto:x@example.test"}) {
        EXPECT_EQ(endpoint::origin_key(text), std::nullopt) << text;
        EXPECT_EQ(endpoint::record_key(text), text) << text;
    }
}

// The ok rows leave expected empty because only success is checked here. A dot segment is refused
// even when encoded once or twice. Raw invalid UTF-8 gets kSegment while an escape that decodes to
// invalid UTF-8 gets kUtf8. Length 8192 is the largest accepted, and 7 nested encodings pass while
// 8 get kNested.
TEST(Endpoint, SafeSegment) {
    const Case cases[] = {
        {"abc", true, ""},
        {"a+b c", true, ""},
        {"%C3%A9t%C3%A9", true, ""},
        {"caf\xc3\xa9", true, ""},
        {".", false, kSegment},
        {"..", false, kSegment},
        {"%2e", false, kSegment},
        {"%2E%2e", false, kSegment},
        {"%252e", false, kSegment},
        {"%252E%252E", false, kSegment},
        {"a/b", false, kSegment},
        {"a%2Fb", false, kSegment},
        {"a%252fb", false, kSegment},
        {"a%3Fb", false, kSegment},
        {"a?b", false, kSegment},
        {"a#b", false, kSegment},
        {"a\\b", false, kSegment},
        {"a%5Cb", false, kSegment},
        {"a\x01", false, kSegment},
        {"a\x7f", false, kSegment},
        {"a\xc2\x85", false, kSegment},
        {"a\xad", false, kSegment},  // raw bytes that are not UTF-8, as their escape is refused
        {"\xc3", false, kSegment},
        {"a%00", false, kSegment},
        {"", false, kSegment},
        {std::string(8192, 'a'), true, ""},
        {std::string(8193, 'a'), false, kSegment},
        {"%", false, kEncoding},
        {"abc%", false, kEncoding},
        {"%4", false, kEncoding},
        {"%zz", false, kEncoding},
        {"%4g", false, kEncoding},
        {"%FF", false, kUtf8},
        {"%C3", false, kUtf8},
        {encoded_times(7), true, ""},
        {encoded_times(8), false, kNested},
    };
    for (const auto& c : cases) expect_outcome(endpoint::safe_segment(c.input), c);
}

// Everything except letters, digits and "-._*" is escaped with upper-case hex, including '~' and
// '%'. The text is checked like safe_segment but encoded as written, so "a%20b" becomes "a%2520b".
TEST(Endpoint, PathSegment) {
    const Case cases[] = {
        {"a b", true, "a%20b"},
        {"a+b", true, "a%2Bb"},
        {"a%20b", true, "a%2520b"},
        {"~x", true, "%7Ex"},
        {"caf\xc3\xa9", true, "caf%C3%A9"},
        {"Az09-._*", true, "Az09-._*"},
        {"a:b@c", true, "a%3Ab%40c"},
        {"..", false, kSegment},
        {"a/b", false, kSegment},
        {encoded_times(8), false, kNested},
    };
    for (const auto& c : cases) expect_outcome(endpoint::path_segment(c.input), c);
}

// The path must start with exactly one '/'. Empty segments and empty query parameters are allowed.
// Each path segment goes through the safe_segment checks, hence the kSegment, kEncoding and kUtf8
// rows. Query keys are matched after decoding and ignoring case, and only whole keys count:
// "note=code" and "zipcode" pass. An encoded bracketed sub-key is still checked, and fragments,
// white space and backslashes are refused.
TEST(Endpoint, ValidApiPath) {
    const Case cases[] = {
        {"/", true, ""},
        {"/dns/zones", true, ""},
        {"/dns//zones/", true, ""},
        {"/dns/zones?page=2&&", true, ""},
        {"/x?&", true, ""},
        {"/x?note=code", true, ""},
        {"/x?zipcode=1", true, ""},
        {"/x?filters[]=1", true, ""},
        {"/x?%FF=1", true, ""},
        {"", false, kPath},
        {"/api 2/x", false, kPath},  // libcurl refuses a URL with white space
        {"/x?q=a b", false, kPath},
        {"/x?q=a\xc2\xa0" "b", false, kPath},
        {"dns/zones", false, kPath},
        {"//portal.example.test/x", false, kPath},
        {"/a#b", false, kPath},
        {"/a?b#c", false, kPath},
        {"/a\\b", false, kPath},
        {"/a?x=\\", false, kPath},
        {"/a\x01", false, kPath},
        {"/a\x7f", false, kPath},
        {"/a/%2F/b", false, kSegment},
        {"/a/../b", false, kSegment},
        {"/a/%zz", false, kEncoding},
        {"/a/%FF", false, kUtf8},
        {"/x?code=123456", false, kSecret},
        {"/x?c%6Fde=1", false, kSecret},
        {"/x?CODE", false, kSecret},
        {"/x?a=1&password=x", false, kSecret},
        {"/x?client+secret=x", false, kSecret},
        {"/x?data%5Botp%5D=1", false, kSecret},
    };
    // valid_api_path's ok rows also carry empty expected text, and expect_outcome compares that
    // text only for results that hold a value.
    for (const auto& c : cases) expect_outcome(endpoint::valid_api_path(c.input), c);
}

// '+' stays literal rather than becoming a space, and hex digits are read in either case. An
// incomplete or non-hex escape gets kEncoding, while a lone leading byte gets kUtf8.
TEST(Endpoint, DecodeComponent) {
    const Case cases[] = {
        {"a+b", true, "a+b"},
        {"%41%6a%6A", true, "Ajj"},
        {"", true, ""},
        {"%C3%A9", true, "\xc3\xa9"},
        {"%", false, kEncoding},
        {"a%4", false, kEncoding},
        {"%g1", false, kEncoding},
        {"%C3", false, kUtf8},
    };
    for (const auto& c : cases) expect_outcome(endpoint::decode_component(c.input), c);
}

}  // namespace
