// A private session bus for a whole test program (GTestDBus), up before the first test.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace testbus {

class PrivateBus : public ::testing::Environment {
  public:
    void SetUp() override {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
    }
    void TearDown() override {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

  private:
    GTestDBus* bus_ = nullptr;
};

} // namespace testbus
