#pragma once
// Calls a command through a real dispatcher as the page would, and waits for its one
// answer (asynchronous commands answer from a runtime thread).
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"

namespace testcall {

template <class J> struct Answer {
    bool ok = false;
    J value;           // the answer when ok
    std::string error; // the error text otherwise
};

// Sends the call; its answer arrives in the future.
template <class J>
std::future<Answer<J>> start(lib::Dispatcher& dispatcher, const std::string& command,
                             lib::Json body = lib::Json::object()) {
    auto promise = std::make_shared<std::promise<Answer<J>>>();
    auto future = promise->get_future();
    shell::Invocation invocation;
    invocation.command = command;
    invocation.body = std::move(body);
    invocation.responder = shell::Responder([promise](bool ok, std::string text) {
        Answer<J> answer{ok, {}, {}};
        if (ok)
            answer.value = J::parse(text);
        else
            answer.error = std::move(text);
        promise->set_value(std::move(answer));
    });
    EXPECT_TRUE(dispatcher.invoke(std::move(invocation)));
    return future;
}

template <class J>
Answer<J> call(lib::Dispatcher& dispatcher, const std::string& command,
               lib::Json body = lib::Json::object()) {
    return start<J>(dispatcher, command, std::move(body)).get();
}

} // namespace testcall
