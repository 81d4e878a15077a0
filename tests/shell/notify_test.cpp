// Desktop notifications on a private session bus: the service's answer, or its absence, is what
// the caller is told.
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/gtk/shell.hpp"
#include "tests/support/dbus_service.hpp"

namespace {

// Starts a private session bus and sends the same kind of notification first with no service on
// it, then with a small one inside the test process. The signature below gives that service eight
// inputs and one unsigned result. Its handler answers with an id or a D-Bus error, and the checks
// require send_notification to turn each outcome into success or an error text.
constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
    <arg direction="out" type="u"/>
  </method>
</interface></node>)XML";

// A notification service: it refuses a summary of "refuse" and shows everything else.
const GDBusInterfaceVTable kVtable = {
    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
        const gchar* summary = nullptr;
        // Index 3 is the fourth argument, the summary. "&s" borrows the text from parameters, so
        // it is not freed and must not be used after them.
        g_variant_get_child(parameters, 3, "&s", &summary);
        if (std::string(summary) == "refuse")
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.Notifications.Error.Refused",
                "too many notifications");
        else
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    },
    nullptr,
    nullptr,
    {}};

struct Service : testbus::Service {
    Service()
        : testbus::Service(kXml, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           &kVtable, nullptr) {}
};

TEST(Notification, TheServiceAnswerIsWhatTheCallerIsTold) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    {
        // This runs before Service is constructed, so nothing owns the name yet and the error has
        // to mention it.
        auto missing = shell::gtk::send_notification("Quen Player", "새 에피소드", "1화");
        ASSERT_FALSE(missing) << "no service on the bus";
        EXPECT_NE(missing.error().find("org.freedesktop.Notifications"), std::string::npos)
            << missing.error();

        // Declared in the inner block so that it is destroyed before the bus goes down.
        Service service;
        EXPECT_TRUE(shell::gtk::send_notification("Quen Player", "새 에피소드", "1화"));
        // The summary selects the handler's error branch, whose message must reach the caller.
        auto refused = shell::gtk::send_notification("Quen Player", "refuse", "1화");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("too many notifications"), std::string::npos)
            << refused.error();
    }
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

} // namespace
