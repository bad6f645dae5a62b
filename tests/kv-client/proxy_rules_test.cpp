// Which proxy, if any, the environment puts between the client and a server.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "kv-client/proxy.h"
#include "kv-client/url.h"

namespace {

using kv_client::proxy::for_origin;
using kv_client::proxy::no_proxy_matches;

// "direct", "host:port via VARIABLE [authorization]", or "error: ...".
std::string decide(const std::map<std::string, std::string>& env, const std::string& host, std::uint16_t port = 5600) {
    auto origin = kv_client::url::http_origin(host, port);
    if (!origin) return "bad origin";
    const auto proxy = for_origin(*origin, [&](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    if (!proxy) return "error: " + proxy.error().full_text();
    if (!*proxy) return "direct";
    std::string text = (*proxy)->host + ":" + std::to_string((*proxy)->port) + " via " + (*proxy)->variable;
    if (!(*proxy)->authorization.empty()) text += " " + (*proxy)->authorization;
    return text;
}

TEST(ProxyRules, EnvironmentChoosesTheProxy) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string host;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "10.1.2.3", "direct"},
        {{{"HTTP_PROXY", "http://proxy:3128"}}, "10.1.2.3", "proxy:3128 via HTTP_PROXY"},
        {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}}, "10.1.2.3", "lower:1 via http_proxy"},
        {{{"http_proxy", ""}, {"HTTP_PROXY", "upper:2"}}, "10.1.2.3", "upper:2 via HTTP_PROXY"},
        {{{"ALL_PROXY", "HTTP://All.Example:8080/"}}, "10.1.2.3", "all.example:8080 via ALL_PROXY"},
        {{{"all_proxy", "http://a:1"}, {"HTTP_PROXY", "http://h:2"}}, "10.1.2.3", "h:2 via HTTP_PROXY"},
        {{{"HTTP_PROXY", "http://proxy"}}, "10.1.2.3", "proxy:80 via HTTP_PROXY"},
        {{{"HTTP_PROXY", "http://[::2]:8"}}, "10.1.2.3", "[::2]:8 via HTTP_PROXY"},
        // user:password in the proxy URL, percent-encoded as URLs write them.
        {{{"HTTP_PROXY", "http://alice:s%40id@proxy:3128"}}, "10.1.2.3",
         "proxy:3128 via HTTP_PROXY Basic YWxpY2U6c0BpZA=="},
        {{{"HTTP_PROXY", "http://bob@proxy:3128"}}, "10.1.2.3", "proxy:3128 via HTTP_PROXY Basic Ym9iOg=="},
        // Loopback servers never go through a proxy.
        {{{"HTTP_PROXY", "http://proxy:3128"}}, "127.0.0.1", "direct"},
        {{{"HTTP_PROXY", "http://proxy:3128"}}, "127.45.6.7", "direct"},
        {{{"HTTP_PROXY", "http://proxy:3128"}}, "[::1]", "direct"},
        {{{"HTTP_PROXY", "http://proxy:3128"}}, "[::ffff:127.0.0.1]", "direct"},
        {{{"HTTP_PROXY", "http://proxy:3128"}}, "localhost", "direct"},
        {{{"HTTP_PROXY", "socks5://proxy:1080"}}, "localhost", "direct"},
        // NO_PROXY's forms.
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "*"}}, "example.org", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "example.org"}}, "example.org", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "example.org"}}, "www.example.org", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", ".example.org"}}, "www.example.org", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", ".example.org"}}, "example.org", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "example.org"}}, "badexample.org", "proxy:1 via HTTP_PROXY"},
        {{{"HTTP_PROXY", "proxy:1"}, {"no_proxy", "other, 10.1.2.3 "}}, "10.1.2.3", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"no_proxy", "10.1.2.4"}}, "10.1.2.3", "proxy:1 via HTTP_PROXY"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "[2001:db8::1]"}}, "[2001:db8:0::1]", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "2001:db8::1"}}, "[2001:db8::1]", "direct"},
        {{{"HTTP_PROXY", "proxy:1"}, {"NO_PROXY", "EXAMPLE.org"}}, "Example.ORG", "direct"},
        // Proxies this client cannot use stop it, naming the variable and
        // never the value (it may hold a password).
        {{{"ALL_PROXY", "socks5://u:secret@proxy:1080"}}, "10.1.2.3",
         "error: Unusable proxy in ALL_PROXY: socks5:// proxies are not supported, only http://"},
        {{{"all_proxy", "socks5h://proxy:1080"}}, "10.1.2.3",
         "error: Unusable proxy in all_proxy: socks5h:// proxies are not supported, only http://"},
        {{{"http_proxy", "https://proxy:443"}}, "10.1.2.3",
         "error: Unusable proxy in http_proxy: https:// proxies are not supported, only http://"},
        {{{"HTTP_PROXY", "http://proxy:99999"}}, "10.1.2.3", "error: Unusable proxy in HTTP_PROXY: invalid port"},
        {{{"HTTP_PROXY", "http://u:secret@"}}, "10.1.2.3", "error: Unusable proxy in HTTP_PROXY: empty host"},
    };
    for (const Case& c : cases) {
        std::string env;
        for (const auto& [name, value] : c.env) env += name + "=" + value + " ";
        SCOPED_TRACE(env + "-> " + c.host);
        EXPECT_EQ(decide(c.env, c.host), c.expected);
    }
}

TEST(ProxyRules, NoProxyListEntries) {
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"", "a.example", false},
        {" , ,", "a.example", false},
        {"example", "a.example", true},
        {"a.example.", "a.example", true},
        {"xample", "a.example", false},
        {"b.example", "a.example", false},
        {"*", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.10", "10.0.0.1", false},
    };
    for (const auto& [list, host, matches] : cases)
        EXPECT_EQ(no_proxy_matches(list, host), matches) << list << " " << host;
}

}  // namespace
