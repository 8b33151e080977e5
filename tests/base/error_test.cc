#include "base/error.h"

#include <gtest/gtest.h>

TEST(Error, IdentityThroughWrapping) {
    static const base::Error& named = base::named_error(base::Error::New("cannot dial"));
    base::Error cause = base::Error::New("connection refused");
    base::Error wrapped = base::Wrapf(named, "{}: {}", named, cause);
    EXPECT_EQ(wrapped.text(), "cannot dial: connection refused");
    EXPECT_TRUE(base::Is(wrapped, named));
    EXPECT_FALSE(base::Is(wrapped, cause));  // the cause is text only
    base::Error twice = base::Wrapf(wrapped, "outer: {}", wrapped);
    EXPECT_TRUE(base::Is(twice, named));
    // Same text, different identity.
    EXPECT_FALSE(base::Is(base::Error::New("cannot dial"), named));
    EXPECT_FALSE(base::Is(base::Error(), named));
    EXPECT_EQ(fmt::format("{}", base::Error()), "<nil>");
}
