/*
 * Checks that an anonymous visit to the root redirects to login, which signs in with no
 * credentials and redirects back, after which the root renders the frame.
 */
#include <gtest/gtest.h>

#include "support/test_server.hpp"

using namespace wagbury::testing;

TEST(WebSmoke, StartPageSignsInAutomaticallyAndShowsTheFrame) {
    TempDataDir data;
    TestServer server;
    auto r = server.get("/");
    ASSERT_EQ(r.status, 302);
    // The test client decodes Location headers.
    EXPECT_EQ(r.location(), "/login?next=/");
    r = server.get("/login");
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/");
    // Gets 200 only if the session set by the /login call carries over to this request.
    r = server.get("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("class=\"sidebar\""), std::string::npos);
    EXPECT_NE(r.body.find("Administrator"), std::string::npos);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}
