/*
 * Connects the update functions to named commands that the user interface can call. Each handler
 * captures the shared Updater, so all of them see the same download state and keep it alive while
 * they are registered. The commands that use the network first read the application state for the
 * proxy settings and build a fresh client, so changed settings apply to the next call. Failures
 * become rejected replies with a text.
 */
#include "update/update_commands.hpp"

#include "commands/args.hpp"
#include "lib/ai_connection.hpp"
#include "state/app_state.hpp"

namespace zephlor {

namespace {

// A client with the saved proxy settings, trusting what the release source names.
Result<HttpClient> client_for(const AppState& state, const Updater& updater) {
  auto client = http_client_from_settings(state);
  if (!client) return make_err(std::move(client).error().message);
  // Set after the saved settings are applied, so a CA file named by the release source wins over
  // one from there.
  if (!updater.source.ca_file.empty()) client->ca_file = updater.source.ca_file;
  return std::move(client).value();
}

Result<UpdateInfo> check_with_saved_settings(const AppState& state, const Updater& updater) {
  auto client = client_for(state, updater);
  if (!client) return make_err(std::move(client).error());
  return check_for_update(*client, updater.source, updater.running_version);
}

CommandReply update_check(const AppState& state, const Updater& updater) {
  auto info = check_with_saved_settings(state, updater);
  if (!info) return reject_text(info.error());
  return JsonText{update_info_json(*info)};
}

// Opens the installer's address even when the release is not newer than ours.
CommandReply update_open_download(const AppState& state, const Updater& updater) {
  auto info = check_with_saved_settings(state, updater);
  if (!info) return reject_text(info.error());
  // The address comes from the manifest, so its host is checked before the browser is told to open
  // it.
  if (auto host = check_release_host(info->url, updater.source); !host) return reject_text(host.error());
  if (auto opened = updater.open_url(info->url); !opened) return reject_text(opened.error());
  return json_null();
}

}  // namespace

void register_update_commands(Dispatcher& dispatcher, std::shared_ptr<Updater> updater) {
  dispatcher.add("update_check", RunMode::async, [updater](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return update_check(**state, *updater);
  });
  dispatcher.add("update_open_download", RunMode::async, [updater](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    return update_open_download(**state, *updater);
  });
  dispatcher.add("update_download_start", RunMode::async, [updater](CommandArgs& args) -> CommandReply {
    auto state = args.state();
    if (!state) return reject_text(state.error());
    // The client result is passed on unopened: start_installer_download reports a running download
    // first and a client error only after that. A null reply means the task was queued; its
    // outcome arrives as an event.
    auto started = start_installer_download(updater, args.app(), client_for(**state, *updater));
    if (!started) return reject_text(started.error());
    return json_null();
  });
  // Needs no application state or network, just a short lock and a file size lookup.
  dispatcher.add("update_download_status", RunMode::sync, [updater](CommandArgs&) -> CommandReply {
    return JsonText{download_status_json(installer_download_status(*updater))};
  });
  dispatcher.add("update_run_installer", RunMode::async, [updater](CommandArgs& args) -> CommandReply {
    auto ran = run_installer(*updater, args.app());
    if (!ran) return reject_text(ran.error());
    return json_null();
  });
}

}  // namespace zephlor
