// A small program on the native shell for bench/event_rate.mjs: its page counts the events a
// worker thread emits and checks their order, then the program prints one line,
// "RESULT <json>", and exits.
// Usage: bench_event_rate_app [events per burst] [bursts] [paced events per second]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fixture.hpp"
#include "shell/builder.hpp"

namespace {

constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>event rate</title>
<script type="module" src="/app.js"></script>
</head><body><p>events</p></body></html>)HTML";

// Each round listens, asks for `count` ticks at `rate` a second (0: as fast as they go) and
// waits for the last one, or for a quiet spell that means some were lost.
constexpr std::string_view kScript = R"JS(
const q = window.__QUEN__;
const QUIET_MS = 3000;

async function round(count, rate) {
  let next = 0, ordered = true, last = performance.now(), finish;
  const done = new Promise((resolve) => (finish = resolve));
  const unlisten = await q.listen("tick", ({ payload }) => {
    if (payload.seq !== next) ordered = false;
    next += 1;
    last = performance.now();
    if (next === count) finish();
  });
  const start = performance.now();
  last = start;
  const quiet = setInterval(() => performance.now() - last > QUIET_MS && finish(), 100);
  await q.invoke("emit", { count, rate });
  await done;
  clearInterval(quiet);
  unlisten();
  return { count, rate, received: next, ordered, ms: last - start };
}

async function run() {
  const plan = await q.invoke("plan", {});
  const bursts = [];
  for (let i = 0; i < plan.bursts; i += 1) bursts.push(await round(plan.count, 0));
  const paced = await round(plan.paced_rate * 2, plan.paced_rate);
  await q.invoke("result", { bursts, paced });
}
run().catch((error) => q.invoke("result", { error: String(error) }));
)JS";

const shell::testing::TableFixture& page() {
    static const shell::testing::TableFixture table(std::vector<shell::testing::PlainFile>{
        {"index.html", std::string(kIndex)}, {"app.js", std::string(kScript)}});
    return table;
}

struct Plan {
    int count = 10000;
    int bursts = 5;
    int paced_rate = 2000;
};

Plan& plan() {
    static Plan value;
    return value;
}

int positive_arg(int argc, char** argv, int index, int fallback) {
    if (index >= argc)
        return fallback;
    const int value = std::atoi(argv[index]);
    return value > 0 ? value : fallback;
}

// Paced ticks keep to a schedule from the first one, so a late wake-up does not slow the rest.
void emit_ticks(shell::App& app, int count, int rate) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (rate > 0)
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(1'000'000LL * i / rate));
        app.emit("tick", shell::Json{{"seq", i}, {"position", i * 0.25}});
    }
}

// One round at a time: a new round joins the thread of the one before. Handlers run on the
// dispatcher thread alone.
std::jthread& emitter() {
    static auto* worker = new std::jthread; // the process ends through _exit
    return *worker;
}

bool invoke(shell::App& app, shell::Invocation&& call) {
    auto& responder = call.responder;
    if (call.command == "plan") {
        const Plan& p = plan();
        responder.resolve(
            shell::Json{{"count", p.count}, {"bursts", p.bursts}, {"paced_rate", p.paced_rate}});
    } else if (call.command == "emit") {
        const int count = call.body.value("count", 0);
        const int rate = call.body.value("rate", 0);
        emitter() = std::jthread([&app, count, rate] { emit_ticks(app, count, rate); });
        responder.resolve(shell::Json(nullptr));
    } else if (call.command == "result") {
        std::printf("RESULT %s\n", call.body.dump().c_str());
        std::fflush(stdout);
        responder.resolve(shell::Json(nullptr));
        app.exit(0);
    } else {
        return false;
    }
    return true;
}

} // namespace

namespace shell {
std::span<const StoredFile> stored_files() {
    return page().table();
}
} // namespace shell

int main(int argc, char** argv) {
    plan() = {positive_arg(argc, argv, 1, 10000), positive_arg(argc, argv, 2, 5),
              positive_arg(argc, argv, 3, 2000)};
    shell::AppConfig config;
    config.identifier = "net.tarnwick.quen.bench";
    config.single_instance = false;
    config.invoke = invoke;
    // A shown window, as in the program: a hidden page may be throttled.
    config.setup = [](shell::App& app) { return app.main_window()->show(); };
    shell::run_app(std::move(config));
}
