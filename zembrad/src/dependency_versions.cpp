// The releases of {fmt}, toml++ and hidapi whose headers the compiler actually reads,
// checked against the ones a build asked for (ZEMBRAD_EXPECT_VERSIONS in CMake). CMake
// finds a library in one place, but another copy earlier on the include path (the
// system's own) would be read instead; only the compiler can tell.
#include <fmt/format.h>
#include <hidapi.h>

#include "config_toml_guard.hpp"

#ifdef ZEMBRAD_EXPECT_FMT_MAJOR
static_assert(FMT_VERSION == ZEMBRAD_EXPECT_FMT_MAJOR * 10000 + ZEMBRAD_EXPECT_FMT_MINOR * 100 +
                                 ZEMBRAD_EXPECT_FMT_PATCH,
              "the {fmt} headers read are not the release that the build asked for");
#endif

#ifdef ZEMBRAD_EXPECT_TOMLPLUSPLUS_MAJOR
static_assert(TOML_LIB_MAJOR == ZEMBRAD_EXPECT_TOMLPLUSPLUS_MAJOR &&
                  TOML_LIB_MINOR == ZEMBRAD_EXPECT_TOMLPLUSPLUS_MINOR &&
                  TOML_LIB_PATCH == ZEMBRAD_EXPECT_TOMLPLUSPLUS_PATCH,
              "the toml++ headers read are not the release that the build asked for");
#endif

#ifdef ZEMBRAD_EXPECT_HIDAPI_MAJOR
static_assert(HID_API_VERSION == HID_API_MAKE_VERSION(ZEMBRAD_EXPECT_HIDAPI_MAJOR,
                                                      ZEMBRAD_EXPECT_HIDAPI_MINOR,
                                                      ZEMBRAD_EXPECT_HIDAPI_PATCH),
              "the hidapi headers read are not the release that the build asked for");
#endif
