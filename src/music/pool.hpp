#pragma once
// Blocking work of the music commands on the pool, answered through a Deferred; a job that
// throws still answers, as each command's failure rule says.
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/rt.hpp"
#include "commands/dispatcher.hpp"

namespace music {

// The answer of a job that threw: `json` when set, else the error text (the exception's
// own text when empty).
struct Fallback {
    std::optional<std::string> json;
    std::string error;
};

// `body` gives JSON text, or JSON text or an error text.
template <class Body> void on_pool(lib::Deferred answer, Fallback fallback, Body body) {
    rt::spawn_blocking([answer = std::move(answer), fallback = std::move(fallback),
                        body = std::move(body)]() mutable {
        auto failed = [&](std::string what) {
            if (fallback.json)
                answer.answer_serialized(*fallback.json);
            else
                answer.answer(
                    std::unexpected(fallback.error.empty() ? std::move(what) : fallback.error));
        };
        try {
            if constexpr (std::is_same_v<std::invoke_result_t<Body&>, std::string>) {
                answer.answer_serialized(body());
            } else {
                auto result = body();
                if (result)
                    answer.answer_serialized(std::move(*result));
                else
                    answer.answer(std::unexpected(std::move(result.error())));
            }
        } catch (const std::exception& e) {
            failed(e.what());
        } catch (...) {
            failed("the task failed");
        }
    });
}

} // namespace music
