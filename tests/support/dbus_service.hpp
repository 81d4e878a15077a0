// A round trip to the bus, and a D-Bus service for tests: one interface at one path under one
// well-known name, served on a thread, main context and bus connection of its own (the process's
// shared connection outlives a test, and the name would stay owned) until the service is destroyed.
#pragma once

#include <future>
#include <thread>

#include <gio/gio.h>

namespace testbus {

// A connection of its own to the session bus, on the thread-default context: the process's shared
// connection outlives a test. The caller unrefs it.
inline GDBusConnection* private_connection() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    return bus;
}

class Service {
  public:
    Service(const char* xml, const char* path, const char* name, const GDBusInterfaceVTable* vtable,
            gpointer data) {
        std::promise<void> ready;
        thread_ = std::thread([&] { serve(xml, path, name, vtable, data, ready); });
        ready.get_future().wait();
    }
    ~Service() {
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

  private:
    void serve(const char* xml, const char* path, const char* name,
               const GDBusInterfaceVTable* vtable, gpointer data, std::promise<void>& ready) {
        g_main_context_push_thread_default(context_);
        GDBusConnection* bus = private_connection();
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, data, nullptr,
                                          nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        if (owned)
            g_variant_unref(owned);
        // Ready only once the loop runs: a quit that came before g_main_loop_run would be lost
        // and the destructor's join would wait forever.
        GSource* running = g_idle_source_new();
        g_source_set_callback(
            running,
            +[](gpointer promise) {
                static_cast<std::promise<void>*>(promise)->set_value();
                return G_SOURCE_REMOVE;
            },
            &ready, nullptr);
        g_source_attach(running, context_);
        g_source_unref(running);
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus, nullptr, nullptr); // gives the name back
        g_object_unref(bus);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    std::thread thread_;
};

// Returns once the bus has answered a call on `bus`: the match rules added before are in place,
// so a signal sent from now on reaches this connection.
inline void round_trip(GDBusConnection* bus) {
    if (GVariant* id = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr))
        g_variant_unref(id);
}

} // namespace testbus
