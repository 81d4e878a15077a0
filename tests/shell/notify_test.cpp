// Desktop notifications on a private session bus: the service's answer, or its absence, is what
// the caller is told.
#include <future>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/gtk/shell.hpp"

namespace {

constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
    <arg direction="out" type="u"/>
  </method>
</interface></node>)XML";

// A notification service on its own thread and connection: it refuses a summary of "refuse"
// and shows everything else.
struct Service {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    Service() {
        std::promise<void> ready;
        thread = std::thread([&] {
            g_main_context_push_thread_default(context);
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
                    const gchar* summary = nullptr;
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
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, nullptr, nullptr,
                                              nullptr);
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (owned)
                g_variant_unref(owned);
            GSource* running = g_idle_source_new();
            g_source_set_callback(
                running,
                +[](gpointer promise) {
                    static_cast<std::promise<void>*>(promise)->set_value();
                    return G_SOURCE_REMOVE;
                },
                &ready, nullptr);
            g_source_attach(running, context);
            g_source_unref(running);
            g_main_loop_run(loop);
            g_dbus_node_info_unref(node);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
            g_main_context_pop_thread_default(context);
        });
        ready.get_future().wait();
    }
    ~Service() {
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

TEST(Notification, TheServiceAnswerIsWhatTheCallerIsTold) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    {
        auto missing = shell::gtk::send_notification("Quen Player", "새 에피소드", "1화");
        ASSERT_FALSE(missing) << "no service on the bus";
        EXPECT_NE(missing.error().find("org.freedesktop.Notifications"), std::string::npos)
            << missing.error();

        Service service;
        EXPECT_TRUE(shell::gtk::send_notification("Quen Player", "새 에피소드", "1화"));
        auto refused = shell::gtk::send_notification("Quen Player", "refuse", "1화");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("too many notifications"), std::string::npos)
            << refused.error();
    }
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

} // namespace
