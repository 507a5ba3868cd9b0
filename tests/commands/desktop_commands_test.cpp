// The model document, path picker, bridge administration, Creo and system commands
// through the dispatcher, against the simulated bridge program and scripted dialogs,
// opener and program runner.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/bridge_commands.hpp"
#include "commands/creo_commands.hpp"
#include "commands/document_commands.hpp"
#include "commands/path_commands.hpp"
#include "commands/system_commands.hpp"
#include "commands_world.hpp"
#include "lib/text.hpp"
#include "lib/site.hpp"
#include "support/scripted_services.hpp"

namespace zephlor::commands_test {
namespace {

namespace fs = std::filesystem;
using platform::DialogMode;

// The tests expect the part after the last backslash as the document's name. std::filesystem on
// POSIX does not split at backslashes, so fs::path(kModel).filename() would give back the whole
// text here.
constexpr const char* kModel = "C:\\Models\\PSU400\\psu_400w_rev_b.asm";

// Tells whether a real powershell could be started, by trying each PATH folder in turn with
// access(). An unset PATH is read as an empty text, so the loop takes no turn and the answer is
// false. Empty entries are skipped.
bool powershell_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / "powershell").c_str(), X_OK) == 0) return true;
  return false;
}

// GoogleTest builds a new fixture object for each test, so the recorded requests, scripted answers
// and bridge state begin afresh. That is why the tests can compare absolute counts such as
// bridge_requests("change.apply").
class DesktopCommands : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps GoogleTest from running the test body, so no test goes on
  // against a bridge that did not start.
  void SetUp() override {
    ASSERT_TRUE(world.start(FLOEFD_BRIDGE_PROGRAM).ok());
    register_bridge_commands(world.dispatcher);
    register_document_commands(world.dispatcher, dialogs);
    register_path_commands(world.dispatcher, dialogs);
    register_creo_commands(world.dispatcher, runner);
    register_system_commands(world.dispatcher, opener);
  }

  // Builds the refused form of a reply, a one-member object. A plain text stays a plain text:
  // err("x") is {"err":"x"}, while local() gives an object with a code and a message.
  static json err(json value) { return json{{"err", std::move(value)}}; }
  // Replies are compared as whole objects, so a reply that also carried a hint would not equal
  // this one.
  static json local(const std::string& code, const std::string& message) {
    return err({{"code", code}, {"message", message}});
  }

  World world;
  // The commands receive these services at registration while the test keeps its own shared
  // pointer, through which it scripts the answers beforehand and reads the recorded requests
  // afterwards.
  std::shared_ptr<test::ScriptedDialogs> dialogs = std::make_shared<test::ScriptedDialogs>();
  std::shared_ptr<test::RecordingOpener> opener = std::make_shared<test::RecordingOpener>();
  std::shared_ptr<test::ScriptedRunner> runner = std::make_shared<test::ScriptedRunner>();
};

// ---- model documents --------------------------------------------------------------------

TEST_F(DesktopCommands, AGivenPathOpensWithoutADialogEvenWhenEmpty) {
  // An empty text counts as a given path. Only an absent or null path leads to the dialog, so ""
  // must travel on to the bridge unchanged.
  world.call("document_open", {{"path", ""}});
  world.call("document_open", {{"path", kModel}});
  EXPECT_TRUE(dialogs->requests().empty());
  const auto previews = world.bridge_params("change.preview");
  ASSERT_EQ(previews.size(), 2u);
  // nlohmann::json makes an object of a braced list whose elements are all pairs starting with a
  // string, so {{"path", ""}} is {"path":""} and not a nested array.
  EXPECT_EQ(previews[0], json({{"name", "open_model"}, {"arguments", {{"path", ""}}}}));
  EXPECT_EQ(previews[1]["arguments"], json({{"path", kModel}}));
}

TEST_F(DesktopCommands, OpenWithoutAPathAsksAndAppliesTheChosenModel) {
  // The answer has to be scripted before the call, because the dialog is asked while the call
  // runs.
  dialogs->choose(kModel);
  const json reply = world.call("document_open", {{"path", nullptr}});
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_EQ(reply["ok"]["feature"], "psu_400w_rev_b.asm");
  // One document change takes two bridge requests: a change.preview that carries the name and
  // arguments, then a change.apply. Both are counted, so a second preview for the same choice
  // would be noticed.
  ASSERT_EQ(world.bridge_params("change.preview").size(), 1u);
  EXPECT_EQ(world.bridge_params("change.preview")[0]["arguments"], json({{"path", kModel}}));
  EXPECT_EQ(world.bridge_requests("change.apply"), 1u);
  // The document change is read back into the displayed state.
  EXPECT_EQ(current_bridge_state(*world.bridge).document, "psu_400w_rev_b.asm");

  const auto requests = dialogs->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mode, DialogMode::open_file);
  EXPECT_EQ(requests[0].title, "打开模型");
  // start_folder is optional; false here means that no folder was suggested to the dialog at all.
  EXPECT_FALSE(requests[0].start_folder);
  ASSERT_EQ(requests[0].filters.size(), 2u);
  EXPECT_EQ(requests[0].filters[0].name, "CAD 模型");
  // Only the number of CAD extensions is fixed here, so adding or removing one in the filter list
  // means changing this count.
  EXPECT_EQ(requests[0].filters[0].extensions.size(), 11u);
  EXPECT_EQ(requests[0].filters[1].name, "所有文件");
  EXPECT_EQ(requests[0].filters[1].extensions, std::vector<std::string>{"*"});
}

TEST_F(DesktopCommands, ADismissedDialogIsCancelledAndSendsNothing) {
  // Each case scripts one dismissal and makes one call. Three cases must therefore leave exactly
  // three recorded dialogs and not one preview.
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"document_open", json::object(), "已取消打开。"},
      {"document_open", {{"path", nullptr}}, "已取消打开。"},
      {"document_save_as", {{"path", kModel}}, "已取消保存。"},  // save-as always asks
  };
  for (const auto& c : cases) {
    dialogs->dismiss();
    EXPECT_EQ(world.call(c.command, c.args), local("cancelled", c.message)) << c.command << " " << c.args;
  }
  EXPECT_EQ(dialogs->requests().size(), cases.size());
  // back() is the dialog of the last case, so the save-as case has to stay at the end of the list
  // for this and the title check to hold.
  EXPECT_EQ(dialogs->requests().back().mode, DialogMode::save_file);
  EXPECT_EQ(dialogs->requests().back().title, "模型另存为");
  EXPECT_EQ(world.bridge_requests("change.preview"), 0u);
}

TEST_F(DesktopCommands, SaveSendsNullWithoutAPathAndCloseSendsItsFlag) {
  // This open is preview 0, which is why the checks below start at index 1: save is 1, save-as is
  // 2 and close is 3.
  world.call("document_open", {{"path", kModel}});
  // The command is called with no path member, yet the bridge must receive an explicit null. Save
  // and save-as share the bridge operation save_model and differ only in this value.
  world.call("document_save", json::object());
  dialogs->choose("C:\\Models\\copy.asm");
  world.call("document_save_as", json::object());
  world.call("document_close", {{"save", false}});
  const auto previews = world.bridge_params("change.preview");
  ASSERT_EQ(previews.size(), 4u);
  EXPECT_EQ(previews[1], json({{"name", "save_model"}, {"arguments", {{"path", nullptr}}}}));
  EXPECT_EQ(previews[2], json({{"name", "save_model"}, {"arguments", {{"path", "C:\\Models\\copy.asm"}}}}));
  EXPECT_EQ(previews[3], json({{"name", "close_model"}, {"arguments", {{"save", false}}}}));
  // Each of the four previews is followed by its own apply, the one for closing without saving
  // included.
  EXPECT_EQ(world.bridge_requests("change.apply"), 4u);
}

TEST_F(DesktopCommands, AStuckBridgeRefusesThePreviewAndNothingIsApplied) {
  // Lays a stuck state over the real one while the simulated bridge program itself keeps running.
  // The two zero counts below therefore show that the refusal came from the state and not from a
  // request that went unanswered.
  set_overlay_state(*world.bridge, BridgeState::stuck("open_model", "x"));
  EXPECT_EQ(world.call("document_close", {{"save", true}}),
            err({{"code", "stuck"},
                 {"message", "FLOEFD is not responding."},
                 {"hint", "Close any open dialog in FLOEFD, or restart the bridge."}}));
  EXPECT_EQ(world.bridge_requests("change.preview"), 0u);
  EXPECT_EQ(world.bridge_requests("change.apply"), 0u);
}

// Here the preview does reach the bridge and is refused there, unlike the stuck case, where
// nothing is sent. The code, message and hint must all come through to the reply, and the apply
// step must be left out.
TEST_F(DesktopCommands, APreviewErrorKeepsItsHintAndIsNeverApplied) {
  ASSERT_TRUE(world
                  .control({{"action", "fail"},
                            {"method", "change.preview"},
                            {"code", "locked"},
                            {"message", "The model is read-only."},
                            {"hint", "Check out the file first."}})
                  .ok());
  const json reply = world.call("document_save", {{"path", nullptr}});
  EXPECT_EQ(reply["err"]["code"], "locked") << reply;
  EXPECT_EQ(reply["err"]["message"], "The model is read-only.");
  EXPECT_EQ(reply["err"]["hint"], "Check out the file first.");
  EXPECT_EQ(world.bridge_requests("change.apply"), 0u);
}

TEST_F(DesktopCommands, ABadArgumentIsRefusedBeforeAnythingIsSent) {
  // save has no default when closing: leaving it out is an error, whereas solver_stop fills in
  // true for the same missing member.
  const json close = world.call("document_close", json::object());
  EXPECT_EQ(close, err("invalid args `save` for command `document_close`: command document_close missing required key save"));
  const json detect = world.call("creo_detect", json::object());
  EXPECT_EQ(detect, err("invalid args `refresh` for command `creo_detect`: command creo_detect missing required key refresh"));
  // rfind(text, 0) can match only at position 0, so this is a test of how the text starts. The
  // full wording for a wrong type is checked in the argument table of the dispatcher tests.
  EXPECT_EQ(world.call("document_open", {{"path", 5}})["err"].get<std::string>().rfind("invalid args `path`", 0), 0u);
  EXPECT_EQ(world.bridge_requests("change.preview"), 0u);
  EXPECT_EQ(world.bridge_requests("creo.detect"), 0u);
  // The wrong path type must be found before the dialog is shown. Otherwise 5 could be taken for
  // "no path" and the user would be asked.
  EXPECT_TRUE(dialogs->requests().empty());
}

// ---- bridge administration -------------------------------------------------------------

TEST_F(DesktopCommands, BridgeCallsSendTheirParamsAndPassTheAnswerThrough) {
  // Nothing is solving, so the bridge may refuse; what matters is what it was sent.
  for (const json& args : {json::object(), json{{"save", nullptr}}, json{{"save", false}}})
    EXPECT_FALSE(world.call("solver_stop", args).contains("timeout")) << args;
  // An absent save and a null save are both sent as true; only an explicit false is sent as false.
  // The bridge thus receives a definite boolean in all three calls.
  EXPECT_EQ(world.bridge_params("solver.stop"),
            (std::vector<json>{{{"save", true}}, {{"save", true}}, {{"save", false}}}));

  EXPECT_TRUE(world.call("creo_detect", {{"refresh", true}}).contains("ok"));
  EXPECT_EQ(world.bridge_params("creo.detect"), (std::vector<json>{{{"refresh", true}}}));

  const json installations = world.call("bridge_installations", json::object());
  ASSERT_TRUE(installations.contains("ok"));
  EXPECT_TRUE(installations["ok"].is_array());
  // A command without arguments still sends an empty object as its params, not null.
  EXPECT_EQ(world.bridge_params("bridge.installations"), (std::vector<json>{json::object()}));

  EXPECT_TRUE(world.call("bridge_attach", json::object()).contains("ok"));
  EXPECT_EQ(world.call("bridge_status", json::object())["ok"]["state"], "attached");
}

TEST_F(DesktopCommands, WithoutABridgeEveryBridgeCommandSaysItIsNotRunning) {
  // Stopping comes first, so each call below meets a bridge that has already ended. The document
  // command chosen is save, which needs no dialog before it turns to the bridge.
  stop_bridge(*world.bridge);
  const json not_running = err({{"code", "bridge_not_running"}, {"message", "The FLOEFD bridge is not running."}});
  EXPECT_EQ(world.call("bridge_installations", json::object()), not_running);
  EXPECT_EQ(world.call("creo_detect", {{"refresh", false}}), not_running);
  EXPECT_EQ(world.call("solver_stop", json::object()), not_running);
  EXPECT_EQ(world.call("document_save", json::object()), not_running);
  EXPECT_EQ(world.call("bridge_attach", json::object()), not_running);
  // Status is the exception: it succeeds, and reports the stopped bridge as state "detached" with
  // the same sentence as its reason. A page can therefore ask for the status at any time without
  // handling an error.
  EXPECT_EQ(world.call("bridge_status", json::object()),
            json({{"ok", {{"state", "detached"}, {"reason", "The FLOEFD bridge is not running."}}}}));
}

// ---- Creo registration -----------------------------------------------------------------

TEST(CreoRegistration, QuotingDoublesEverySingleQuoteAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Inside a PowerShell single-quoted string a quote is written twice, and $ and the backtick have
  // no special meaning, so those pass unchanged. PowerShell also accepts the curly single quotes
  // as string delimiters, so each of them has to be doubled too; left single, the ’ in "Bob’s"
  // would end the string early. Straight and curly double quotes are ordinary characters here.
  const std::vector<Case> cases = {
      {"/opt/creo/bin", "'/opt/creo/bin'"},
      {"", "''"},
      {"/home/creo's tools", "'/home/creo''s tools'"},
      {"/home/Bob’s files", "'/home/Bob’’s files'"},
      {"‘a’ ‚b‛", "'‘‘a’’ ‚‚b‛‛'"},
      {"/x/$env:TEMP/$(calc)", "'/x/$env:TEMP/$(calc)'"},
      {"/x/`n`$", "'/x/`n`$'"},
      {"/x/\"q\"/“d”", "'/x/\"q\"/“d”'"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.in), c.out) << c.in;
}

TEST(CreoRegistration, TheCommandRunsTheScriptElevatedInItsFolder) {
  // The quote in the folder name must be doubled in both places, the script path and the working
  // directory. -PassThru makes Start-Process return the process object and -Wait holds until it
  // has ended; without them $p.ExitCode could not be handed on as PowerShell's own exit code. A
  // bare file name has no folder part, which gives the empty '' below.
  EXPECT_EQ(vbapi_register_command("/opt/creo's/bin/VB_API_REGISTER.BAT"),
            "$p = Start-Process -FilePath '/opt/creo''s/bin/VB_API_REGISTER.BAT' -WorkingDirectory "
            "'/opt/creo''s/bin' -Verb RunAs -Wait -PassThru; exit $p.ExitCode");
  EXPECT_EQ(vbapi_register_command("vb_api_register.bat"),
            "$p = Start-Process -FilePath 'vb_api_register.bat' -WorkingDirectory '' -Verb RunAs -Wait -PassThru; "
            "exit $p.ExitCode");
}

TEST(CreoRegistration, OnlyAnExistingFileNamedLikeTheScriptPasses) {
  TempDir dir;
  const fs::path bin = dir.path() / "creo bin";
  // This folder and the upper-case file created next differ only in letter case, so the setup
  // needs a file system that tells the two names apart.
  fs::create_directories(bin / "vb_api_register.bat");  // a folder of that name
  for (const char* name : {"VB_API_REGISTER.BAT", "vb_api_register.bat.txt", "vb api register.bat"})
    std::ofstream(bin / name) << "@echo off\n";
  struct Case {
    std::string script;
    bool passes;
  };
  // The first case passes through two allowances: surrounding whitespace is trimmed, and the name
  // is compared without regard to case. A longer name, a name with spaces in place of underscores,
  // a folder and a missing file all fail.
  const std::vector<Case> cases = {
      {"  " + (bin / "VB_API_REGISTER.BAT").string() + " \n", true},
      {(bin / "vb_api_register.bat").string(), false},      // a folder
      {(bin / "vb_api_register.bat.txt").string(), false},  // another name
      {(bin / "vb api register.bat").string(), false},
      {(dir.path() / "vb_api_register.bat").string(), false},  // missing
      {"", false},
  };
  for (const auto& c : cases) {
    auto checked = check_vbapi_script(c.script);
    EXPECT_EQ(checked.ok(), c.passes) << c.script;
    const std::string trimmed(trim_whitespace(c.script));
    // Success returns the trimmed path, not the text as entered. The refusal quotes the trimmed
    // path as well, so for an empty entry the message simply starts with the space before 不是.
    if (c.passes) EXPECT_EQ(*checked, trimmed);
    else EXPECT_EQ(checked.error(), trimmed + " 不是 Creo 的 vb_api_register.bat。");
  }
}

TEST_F(DesktopCommands, RegistrationRepliesByTheExitCodeOfPowerShell) {
  const fs::path script = world.dir.path() / "vb_api_register.bat";
  std::ofstream(script) << "@echo off\n";
  // The spaces around the path are there on purpose: the command line checked at the end is built
  // from script.string() without them.
  const json args = {{"script", " " + script.string() + " "}};

  // Nothing has been scripted for the runner yet, and its default outcome counts as a successful
  // registration.
  EXPECT_EQ(world.call("creo_register_vbapi", args), json({{"ok", nullptr}}));
  // Different non-zero exit codes lead to one and the same text, so the caller cannot tell a
  // cancelled registration from a failed one.
  for (int code : {1, 5}) {
    runner->answer(code);
    EXPECT_EQ(world.call("creo_register_vbapi", args), err("注册已取消或失败。")) << code;
  }
  // Here the program could not be started at all, so there is no exit code. The runner's own error
  // text becomes the reply in place of the general message.
  runner->answer(make_err("No such file or directory (os error 2)"));
  EXPECT_EQ(world.call("creo_register_vbapi", args), err("No such file or directory (os error 2)"));
  EXPECT_EQ(world.call("creo_register_vbapi", {{"script", "/nowhere/vb_api_register.bat"}}),
            err("/nowhere/vb_api_register.bat 不是 Creo 的 vb_api_register.bat。"));

  const auto runs = runner->runs();
  // One default run, two exit codes and one start error make four.
  ASSERT_EQ(runs.size(), 4u);  // the refused name ran nothing
  EXPECT_EQ(runs[0].program, "powershell");
  EXPECT_EQ(runs[0].args, powershell_arguments(vbapi_register_command(script.string())));
  EXPECT_EQ(runs[0].args[0], "-NoProfile");
}

TEST(CreoRegistration, WithoutPowerShellTheStartErrorIsTheReply) {
  // This test uses the real program runner, so where powershell exists the call would actually
  // start it. The test is skipped there.
  if (powershell_on_path()) GTEST_SKIP() << "powershell is installed here";
  TempDir dir;
  const fs::path script = dir.path() / "vb_api_register.bat";
  std::ofstream(script) << "@echo off\n";
  auto runner = platform::system_program_runner();
  const CommandReply reply = creo_register_vbapi(*runner, script.string());
  ASSERT_FALSE(reply.ok());
  // error().text holds JSON text, so the quotes around the message belong to the expected value.
  EXPECT_EQ(reply.error().text, "\"No such file or directory (os error 2)\"");
}

// ---- path picker -----------------------------------------------------------------------

TEST(PathPicker, TheStartFolderIsUsedOnlyWhenItExists) {
  TempDir dir;
  const fs::path notes = dir.path() / "notes";
  fs::create_directories(notes);
  std::ofstream(notes / "a.md") << "x";
  struct Case {
    std::string start;
    std::optional<fs::path> folder;
  };
  // An existing folder is used as it is, and an existing file gives the folder that holds it:
  // notes/a.md leads to notes. Whitespace around the entry is trimmed first, so "   " counts as
  // empty. A path that does not exist, such as a Windows path on this system, gives no folder and
  // does not fall back to a parent.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {notes.string(), notes},
      {" \t" + (notes / "a.md").string() + "\n", notes},
      {(notes / "missing").string(), std::nullopt},
      {"C:\\Users\\me\\Documents\\Zephlor 笔记", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(path_dialog_start(c.start), c.folder) << c.start;
}

TEST_F(DesktopCommands, PickPathChoosesAFolderOrAFileAndRepliesThePathAsGiven) {
  // The spaces at both ends show that the chosen path is replied exactly as the dialog gave it,
  // without trimming.
  dialogs->choose(" /picked/Folder ");
  EXPECT_EQ(world.call("pick_path", {{"title", " 笔记文件夹 "}, {"start", ""}}), json({{"ok", " /picked/Folder "}}));
  // Dismissing this picker is a success with null, unlike the document commands, which reply with
  // a "cancelled" error.
  dialogs->dismiss();
  EXPECT_EQ(world.call("pick_path", {{"title", "PDF"}, {"start", world.dir.path().string()}, {"extensions", {"pdf"}}}),
            json({{"ok", nullptr}}));
  // This call and the next are made only for the requests they leave behind; their replies are not
  // looked at.
  world.call("pick_path", {{"title", "t"}, {"start", ""}, {"extensions", json::array()}});
  world.call("pick_path", {{"title", "t"}, {"start", ""}, {"extensions", nullptr}});

  const auto requests = dialogs->requests();
  ASSERT_EQ(requests.size(), 4u);
  // The extensions member decides the mode. Absent (request 0) or null (request 3) asks for a
  // folder; an array asks for a file, even when it is empty (request 2).
  EXPECT_EQ(requests[0].mode, DialogMode::pick_folder);
  EXPECT_EQ(requests[0].title, " 笔记文件夹 ");
  EXPECT_TRUE(requests[0].filters.empty());
  EXPECT_EQ(requests[1].mode, DialogMode::open_file);
  EXPECT_EQ(requests[1].start_folder, world.dir.path());
  ASSERT_EQ(requests[1].filters.size(), 1u);
  // The filter takes its name from the dialog title, which is "PDF" in that call.
  EXPECT_EQ(requests[1].filters[0].name, "PDF");
  EXPECT_EQ(requests[1].filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(requests[2].mode, DialogMode::open_file);
  // An empty extensions array still produces one filter, only without extensions in it.
  ASSERT_EQ(requests[2].filters.size(), 1u);
  EXPECT_TRUE(requests[2].filters[0].extensions.empty());
  EXPECT_EQ(requests[3].mode, DialogMode::pick_folder);

  EXPECT_EQ(world.call("pick_path", {{"title", "t"}, {"start", ""}, {"extensions", {1}}})["err"]
                .get<std::string>()
                .rfind("invalid args `extensions`", 0),
            0u);
  // Still four: the wrong element type was refused before a fifth dialog could be shown.
  EXPECT_EQ(dialogs->requests().size(), 4u);
}

// ---- system commands -------------------------------------------------------------------

TEST(SystemCommands, OnlyHttpAndHttpsAddressesReachTheBrowser) {
  struct Case {
    std::string url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://example.com/download?v=1", true},
      {"http://", true},
      {"HTTPS://example.com", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new opener for each case keeps opened() to this address alone, so an exact comparison also
    // shows that it was opened once and unchanged.
    test::RecordingOpener opener;
    auto opened = open_in_browser(opener, c.url);
    EXPECT_EQ(opened.ok(), c.opens) << c.url;
    if (c.opens) {
      EXPECT_EQ(opener.opened(), std::vector<std::string>{c.url});
    } else {
      EXPECT_EQ(opened.error(), "不是网址：" + c.url);
      EXPECT_TRUE(opener.opened().empty());
    }
  }
  // The address itself is acceptable here, but the opener fails. The error then names the address
  // and adds the opener's own text.
  test::RecordingOpener broken;
  broken.fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(open_in_browser(broken, "https://a.example").error(),
            "无法打开 https://a.example：No such file or directory (os error 2)");
}

TEST(SystemCommands, TheDebugPasscodeMatchesOnlyWhenTrimmed) {
  // Taken from the build's macro, so the cases below are derived from whatever passcode the build
  // uses.
  const std::string key = ZEPHLOR_DEBUG_KEY;
  struct Case {
    std::string entry;
    bool matches;
  };
  // Whitespace around the entry is ignored, but a space inside it counts. The cases need a
  // passcode of more than three characters: with exactly three, substr(0, 3) would be the whole
  // passcode and would match.
  const std::vector<Case> cases = {
      {key, true},          {"  " + key + "  ", true}, {key + "\n", true}, {"\t" + key + "\r\n", true},
      {key + "0", false},   {key.substr(0, 3), false}, {"", false},         {key.substr(0, 2) + " " + key.substr(2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_debug_key(c.entry), c.matches) << c.entry;
    // A wrong passcode is not an error here. The command succeeds and says so with architecture
    // false, which is why value() can be read in every case.
    EXPECT_EQ(set_debug_key(c.entry).value().text, c.matches ? R"({"architecture":true})" : R"({"architecture":false})");
  }
}

TEST_F(DesktopCommands, SystemCommandsThroughTheDispatcher) {
  EXPECT_EQ(world.call("voice_typing", json::object()), err("Windows 未响应语音输入快捷键（Win+H）。"));

  EXPECT_EQ(world.call("open_website", json::object()), json({{"ok", nullptr}}));
  // The command takes no address from the page; what it opens must equal site_base_url().
  EXPECT_EQ(opener->opened(), std::vector<std::string>{site_base_url()});

  const std::string key = ZEPHLOR_DEBUG_KEY;
  EXPECT_EQ(world.call("set_debug_key", {{"key", " " + key + "\n"}}), json({{"ok", {{"architecture", true}}}}));
  // Unlike set_debug_key, this command does reject a passcode that does not match.
  EXPECT_EQ(world.call("help_architecture", {{"debugKey", ""}}), err("需要有效的调试口令（设置 › 常规 › 调试）。"));
  const json first = world.call("help_architecture", {{"debugKey", key}});
  ASSERT_TRUE(first.contains("ok")) << first;
  EXPECT_FALSE(first["ok"].get<std::string>().empty());
  // The passcode is trimmed here too, so a trailing space must give the very same reply as the
  // exact passcode.
  EXPECT_EQ(world.call("help_architecture", {{"debugKey", key + " "}}), first);
}

}  // namespace
}  // namespace zephlor::commands_test
