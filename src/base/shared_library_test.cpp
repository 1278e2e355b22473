/*
 * Loads the host's zlib to check binding by name and the error texts for an absent symbol and an
 * absent library.
 */
#include "base/shared_library.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(SharedLibrary, BindsByNameAndNamesWhatIsMissing) {
  Result<SharedLibrary> z = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(z) << z.error().text();
  const char* (*version)() = nullptr;
  ASSERT_TRUE(z->bind("zlibVersion", version));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  int (*missing)() = nullptr;
  Status unbound = z->bind("zorv_no_such_function", missing);
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().text().starts_with("libz.so.1 unavailable: ")) << unbound.error().text();
  // The loader's reason carries the symbol's name.
  EXPECT_NE(unbound.error().text().find("zorv_no_such_function"), std::string::npos);
  // bind assigns fn only after the lookup succeeds, so a failed bind leaves it null.
  EXPECT_EQ(missing, nullptr);

  Result<SharedLibrary> none = SharedLibrary::open("libzorv-no-such-library.so.0");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("libzorv-no-such-library.so.0 unavailable: "))
      << none.error().text();
}

}  // namespace
}  // namespace zorv
