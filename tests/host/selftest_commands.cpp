/*
 * Registers a command that streams numbered channel messages before replying and one that passes a
 * page's result to a callback.
 */
#include "host/selftest_commands.hpp"

#include <iostream>

#include "commands/args.hpp"

namespace zephlor {

void register_selftest_commands(Dispatcher& dispatcher, std::function<void(const nlohmann::json&)> on_report) {
  dispatcher.add("selftest_channel", RunMode::async, [](CommandArgs& args) -> CommandReply {
    auto count = args.index("count");
    if (!count) return reject_text(count.error());
    auto channel = args.channel("onEvent");
    if (!channel) return reject_text(channel.error());
    // Both arguments have been checked by now, so a rejected call sends nothing. A count of 3
    // sends 0, 1, 2; zero sends none.
    for (std::uint64_t n = 0; n < *count; ++n) (*channel)->send(nlohmann::json{{"n", n}});
    return json_text(nlohmann::json(*count));
  });
  dispatcher.add("selftest_report", RunMode::sync, [on_report](CommandArgs& args) -> CommandReply {
    // A raw bytes call reports null.
    const nlohmann::json result = args.raw() ? nlohmann::json() : args.value("result");
    if (on_report) on_report(result);
    return json_null();
  });
}

void print_selftest_report(const nlohmann::json& result) { std::cout << "SELFTEST " << result.dump() << std::endl; }

}  // namespace zephlor
