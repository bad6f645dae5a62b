// Runs the tests again inside a private network and mount namespace: the
// remote address on lo, and a hosts file of the tests' own.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/kv-client/netns.h"
#include "tests/support/support.h"

int main(int argc, char** argv) {
    if (const auto status = test_support::rerun_in_network_namespace(argc, argv, netns_test::kRemote,
                                                                     netns_test::kHosts))
        return *status;
    // OpenSSL's settings are the library's defaults, not the machine's.
    ::setenv("OPENSSL_CONF", "/dev/null", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
