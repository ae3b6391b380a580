// The window toolkit is not linked: the first call through the shell's stubs loads it, and
// every call reaches the real function with its arguments as given.
#include "desktop/shell/toolkit.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

namespace qv::desktop::toolkit::toolkit_test {
namespace {

TEST(Toolkit, TheFirstCallLoadsTheToolkitAndReachesTheRealFunction) {
    // Nothing has loaded the toolkit in this process yet: this call goes through the lazy entry.
    GdkAtom atom = gdk_atom_intern_static_string("qv-toolkit-probe");
    gchar* name = gdk_atom_name(atom);
    EXPECT_STREQ(name, "qv-toolkit-probe");
    g_free(name);
    EXPECT_EQ(gdk_atom_intern_static_string("qv-toolkit-probe"), atom);
}

TEST(Toolkit, LoadingBindsEveryListedFunctionAndASecondLoadIsTheFirstsOutcome) {
    Status st = Load();
    ASSERT_TRUE(st) << st.error().message;
    st = Load();
    ASSERT_TRUE(st) << st.error().message;
    gchar* name = gdk_atom_name(gdk_atom_intern_static_string("qv-early"));
    EXPECT_STREQ(name, "qv-early");
    g_free(name);
}

}  // namespace
}  // namespace qv::desktop::toolkit::toolkit_test
