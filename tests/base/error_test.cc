/*
 * Checks that base::is goes by an error's identity and not by its text, and that wrapf hands on
 * the identity of its first argument while the formatted arguments add only text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

TEST(Error, IdentityThroughWrapping) {
    static const base::Error& named = base::named_error(base::Error::make("cannot dial"));
    base::Error cause = base::Error::make("connection refused");
    base::Error wrapped = base::wrapf(named, "{}: {}", named, cause);
    EXPECT_EQ(wrapped.text(), "cannot dial: connection refused");
    EXPECT_TRUE(base::is(wrapped, named));
    EXPECT_FALSE(base::is(wrapped, cause));  // the cause is text only
    // Wrapping `wrapped` again still leads back to `named`, two levels down.
    base::Error twice = base::wrapf(wrapped, "outer: {}", wrapped);
    EXPECT_TRUE(base::is(twice, named));
    // Same text, different identity.
    EXPECT_FALSE(base::is(base::Error::make("cannot dial"), named));
    EXPECT_FALSE(base::is(base::Error(), named));
    EXPECT_EQ(fmt::format("{}", base::Error()), "<nil>");
}
