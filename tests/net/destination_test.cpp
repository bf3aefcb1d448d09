/*
 * Checks two functions that decide where a request may go. One puts an address into a range and
 * returns the reason it is restricted, or "" for a public one; the other turns a redirect's
 * Location into an absolute URL. Each test runs a table of inputs and expected results, then
 * single cases that fit no row. The addresses go through both forms of the check, text and socket
 * address, which must agree.
 */
#include "net/destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "net/url.h"

namespace kw::net {
namespace {

// The same verdict whether the address comes as a resolved socket address or as text.
TEST(Destination, JudgesAddressesByTheirRange) {
    struct Case {
        const char* address;
        const char* reason;  // "" for a public address
    };
    const Case cases[] = {
        {"8.8.8.8", ""},
        {"1.1.1.1", ""},
        {"172.32.0.1", ""},
        {"100.128.0.1", ""},
        {"2606:4700::1111", ""},
        {"0.0.0.0", "an unspecified address"},
        {"::", "an unspecified address"},
        {"127.0.0.1", "a loopback address"},
        {"127.255.1.2", "a loopback address"},
        {"::1", "a loopback address"},
        {"::ffff:127.0.0.1", "a loopback address"},
        {"64:ff9b::7f00:1", "a loopback address"},
        {"2002:7f00:1::", "a loopback address"},
        {"10.1.2.3", "a private address"},
        {"172.16.0.1", "a private address"},
        {"172.31.255.255", "a private address"},
        {"192.168.1.1", "a private address"},
        {"::ffff:192.168.0.1", "a private address"},
        {"fc00::1", "a private address"},
        {"fd12:3456::1", "a private address"},
        {"169.254.169.254", "a link-local address"},
        {"fe80::1", "a link-local address"},
        {"100.64.0.1", "a shared address"},
        {"100.127.255.255", "a shared address"},
        {"224.0.0.1", "a multicast address"},
        {"ff02::1", "a multicast address"},
        {"240.0.0.1", "a reserved address"},
        {"255.255.255.255", "a reserved address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restricted_reason(std::string_view(c.address)), c.reason) << c.address;
        sockaddr_storage ss{};
        // inet_pton returns 1 only for text valid in the given family, so a failed IPv4 parse
        // sends the row to the IPv6 branch.
        if (inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
            ss.ss_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1) << c.address;
            ss.ss_family = AF_INET6;
        }
        EXPECT_EQ(restricted_reason(reinterpret_cast<const sockaddr*>(&ss)), c.reason) << c.address;
    }
    // Names are judged only once resolved, except the loopback name itself.
    EXPECT_EQ(restricted_reason(std::string_view("example.org")), "");
    // Neither letter case nor a trailing dot hides the name.
    EXPECT_EQ(restricted_reason(std::string_view("LocalHost.")), "a loopback address");
    EXPECT_EQ(restricted_reason(std::string_view("api.localhost")), "a loopback address");
    EXPECT_EQ(restricted_reason(std::string_view("[::1]")), "a loopback address");
}

TEST(ResolveReference, ResolvesRedirectLocations) {
    // Has a port, a query and a fragment, so the rows show which parts survive: an empty reference
    // keeps the query and drops the fragment.
    const char* base = "http://h:1/a/b/c?q=1#f";
    struct Case {
        const char* ref;
        const char* want;
    };
    const Case cases[] = {
        {"https://other/x", "https://other/x"},
        {"//other:2/y", "http://other:2/y"},
        {"/abs?z", "http://h:1/abs?z"},
        {"d", "http://h:1/a/b/d"},
        {"../d", "http://h:1/a/d"},
        {"../../../../d", "http://h:1/d"},
        {"./", "http://h:1/a/b/"},
        {"?n=2", "http://h:1/a/b/c?n=2"},
        {"", "http://h:1/a/b/c?q=1"},
    };
    // "-" stands for a failed resolution, so it shows up as a mismatch.
    for (const auto& c : cases) EXPECT_EQ(resolve_reference(base, c.ref).value_or("-"), c.want) << c.ref;
    // A base without a path still gets a slash before the reference.
    EXPECT_EQ(resolve_reference("http://h", "x").value_or("-"), "http://h/x");
    EXPECT_FALSE(resolve_reference("not a url", "x"));
}

}  // namespace
}  // namespace kw::net
