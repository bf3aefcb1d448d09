#include "net/url.h"

#include <gtest/gtest.h>

namespace kw::net {
namespace {

// The parts as curl's URL parser gives them, except where marked: there the URL is refused
// rather than read the way curl reads it.
TEST(ParseUrl, ReadsUrlsAsCurlDoes) {
    struct Case {
        const char* url;
        const char* parts;  // "scheme|host|port|path", or "" when refused
    };
    const Case cases[] = {
        {"http://127.0.0.1:11434", "http|127.0.0.1|11434|/"},
        {"HTTP://LocalHost:80/x?y#z", "http|LocalHost|80|/x"},
        {"http://[::1]:8080/v1/", "http|::1|8080|/v1/"},
        {"http://[fe80::1%25eth0]:80/", "http|fe80::1|80|/"},
        {"http://[::ffff:127.0.0.1]/", "http|::ffff:127.0.0.1||/"},
        {"http://user:pw@host:1/p", "http|host|1|/p"},
        {"http://host:/p", "http|host||/p"},
        {"http://host:080/", "http|host|80|/"},
        {"http://host:65535/", "http|host|65535|/"},
        {"http://127.1/", "http|127.0.0.1||/"},
        {"http://0x7f.0.0.1/", "http|127.0.0.1||/"},
        {"http://2130706433/", "http|127.0.0.1||/"},
        {"http://256.1.1.1/", "http|256.1.1.1||/"},
        {"http://x?y", "http|x||/"},
        {"http://x.:1/", "http|x.|1|/"},
        {"http://\xc3\xa9t\xc3\xa9.fr/", "http|\xc3\xa9t\xc3\xa9.fr||/"},
        {"ht+tp://x/", "ht+tp|x||/"},
        {"file:///etc/passwd", "file|||/etc/passwd"},
        {"null", ""},
        {"http://", ""},
        {"http://:80/", ""},
        {"http://[::1", ""},
        {"http://[::1]x/", ""},
        {"http://[v1.x]/", ""},
        {"http://a@b@c/", ""},
        {"http://host:65536/", ""},
        {"http://host:12ab/", ""},
        {"http://host:+80/", ""},
        {"http://ho st/", ""},
        {"http://ex$mple/", ""},
        {"http:///path", ""},     // curl takes "path" for the host
        {"http://h%41st/", ""},   // curl decodes the host to "hAst"
        {"1http://x/", ""},       // curl takes a scheme starting with a digit
    };
    for (const Case& c : cases) {
        auto parts = parse_url(c.url);
        std::string got = parts ? parts->scheme + "|" + parts->host + "|" + parts->port + "|" + parts->path : "";
        EXPECT_EQ(got, c.parts) << c.url;
    }
}

}  // namespace
}  // namespace kw::net
