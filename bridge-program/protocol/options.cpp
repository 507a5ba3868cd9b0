/*
 * Turns the command-line arguments into BridgeOptions, or into a message for the user at the first
 * bad one. A repeated option overwrites the earlier value.
 */
#include "protocol/options.hpp"

#include <charconv>

namespace zephlor::floefd_bridge {
namespace {

bool parse_pid(const std::string& text, std::uint32_t& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The number must fill the whole text and fit 32 bits: "12x", "-1" and "4294967296" are refused.
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

Result<BridgeOptions> parse_options(const std::vector<std::string>& args) {
  BridgeOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--fake") {
      options.fake = true;
      continue;
    }
    const bool takes_value =
        arg == "--trace" || arg == "--pid" || arg == "--progid" || arg == "--creo-dir";
    if (!takes_value) return make_err("无法识别的命令行参数：" + arg);
    if (i + 1 >= args.size()) return make_err("命令行参数 " + arg + " 缺少取值。");
    // Steps over the value so that it is not read as an option; "--trace --fake" therefore takes
    // "--fake" as the path.
    const std::string& value = args[++i];
    if (arg == "--trace") {
      options.trace_path = value;
    } else if (arg == "--pid") {
      if (!parse_pid(value, options.pid)) return make_err("进程 ID 无效：" + value);
    } else if (arg == "--progid") {
      options.progid = value;
    } else {
      options.creo_dir = value;
    }
  }
  return options;
}

}  // namespace zephlor::floefd_bridge
