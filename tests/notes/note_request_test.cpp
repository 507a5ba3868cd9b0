// The `note` scheme's answers for the paths a page (or a hostile page) may ask for.
#include <gtest/gtest.h>

#include <fstream>

#include "notes/note_request.hpp"
#include "notes_fixture.hpp"

namespace zephlor::notes_test {
namespace {

// Lays out a folder in which most refused names have a real file behind them. A 403 for "a.txt" or
// "notes.md" therefore comes from the rule on types and not from a missing file.
class NoteScheme : public NotesFolderTest {
 protected:
  void SetUp() override {
    put("assets/20250314-093005.png", "PNG");
    // The two spellings hold different bytes, so the body shows which file was served.
    put("a.jpeg", "J1");
    put("a.jpg", "J2");
    put("a.svg", "<svg/>");
    put("png", "bare");
    put("notes.md", "note");
    put("a.txt", "text");
    put("a.", "dot");
    put("a", "plain");
    // "%ZZ" is no valid escape and has to stay as written, so the file carries those characters in
    // its name.
    put("a%ZZ.png", "percent");
    put("\xe4\xbd\xa0.png", "ni");
    put(".hidden.png", "dotfile");
    put("x.md", "note text");
    fs::create_directories(at("folder.png"));
    // Lands beside the notes folder, not in it, so a path that climbs out would find something to
    // read.
    put("../secret.png", "outside");
  }
};

// 403 means the path or type is refused, 404 that an acceptable name could not be read. An encoded
// slash or backslash separates folders like a plain slash. Extra plain slashes at the front are
// ignored, but an encoded one there is refused, and "." is passed over inside a path but refused
// at its start. "/x.md%00.png" ends in an image type, yet must not be cut at the zero byte and
// serve the existing "x.md".
TEST_F(NoteScheme, AnswerTable) {
  struct Case {
    std::string path;  // as it stands in the request URI after the host
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"/assets%2F20250314-093005.png", 200, "image/png", "PNG"},
      {"/assets/20250314-093005.png", 200, "image/png", "PNG"},
      {"/assets%5C20250314-093005.png", 200, "image/png", "PNG"},
      {"///assets%2F20250314-093005.PNG", 404, "text/plain", ""},  // the name is looked up as given
      {"/assets%2F.%2F20250314-093005.png", 200, "image/png", "PNG"},
      {"/assets%2F20250314-093005.png?v=1#top", 200, "image/png", "PNG"},
      {"/a.jpeg", 200, "image/jpeg", "J1"},
      {"/a.jpg", 200, "image/jpeg", "J2"},
      {"/a.svg", 200, "image/svg+xml", "<svg/>"},
      {"/png", 200, "image/png", "bare"},
      {"/a%ZZ.png", 200, "image/png", "percent"},
      {"/%E4%BD%A0.png", 200, "image/png", "ni"},
      {"/.hidden.png", 200, "image/png", "dotfile"},
      // Refused paths and types.
      {"/", 403, "text/plain", ""},
      {"", 403, "text/plain", ""},
      {"/%2F", 403, "text/plain", ""},
      {"/%2Fetc%2Fx.png", 403, "text/plain", ""},
      {"/%5Cx.png", 403, "text/plain", ""},
      {"/..%2Fsecret.png", 403, "text/plain", ""},
      {"/..%5Csecret.png", 403, "text/plain", ""},
      {"/%2E%2E%2Fsecret.png", 403, "text/plain", ""},
      {"/assets%2F..%2F..%2Fx.png", 403, "text/plain", ""},
      {"/assets/../../secret.png", 403, "text/plain", ""},
      {"/.%2Fa.jpg", 403, "text/plain", ""},
      {"/./a.jpg", 403, "text/plain", ""},
      {"/C%3Aa.png", 403, "text/plain", ""},
      {"/C%3A%2Fx.png", 403, "text/plain", ""},
      {"/notes.md", 403, "text/plain", ""},
      {"/a.txt", 403, "text/plain", ""},
      {"/a.", 403, "text/plain", ""},
      {"/a", 403, "text/plain", ""},
      {"/a.png/b", 403, "text/plain", ""},
      // Read failures.
      {"/missing.png", 404, "text/plain", ""},
      {"/folder.png", 404, "text/plain", ""},
      {"/x.md%00.png", 404, "text/plain", ""},
  };
  for (const auto& c : cases) {
    // The path is joined straight to the host, so the empty case asks for a URI without even a
    // slash.
    const NoteResponse answer = answer_note_uri(dir(), "note://localhost" + c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.content_type, c.type) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
}

// Case is ignored only when the type is chosen; the file is still looked up by its exact name.
// That is why ".PNG" is served here and gives 404 in the table above, where the file on disk ends
// in ".png".
TEST_F(NoteScheme, ExtensionsAreComparedWithoutCase) {
  put("assets/a.PNG", "upper");
  const NoteResponse answer = answer_note_uri(dir(), "note://localhost///assets%2Fa.PNG");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, "image/png");
}

// What counts is where a link leads, not where it stands: every link that ends outside gives 403,
// even though its target exists and its name is that of an image.
TEST_F(NoteScheme, LinksServeOnlyWhatLiesInsideTheFolder) {
  // Outside the folder: a key file and a folder of images.
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside / "pics");
  std::ofstream(outside / "id_key") << "KEY";
  std::ofstream(outside / "pics" / "x.png") << "OUT";
  fs::create_symlink(outside / "id_key", at("assets/leak.png"));
  // Here the link is a folder in the middle of the path and "x.png" itself is an ordinary file, so
  // checking only the last name would miss it.
  fs::create_symlink(outside / "pics", at("assets/etc"));
  // From the assets folder this climbs to the "secret.png" that SetUp put beside the notes folder.
  fs::create_symlink("../../secret.png", at("assets/up.png"));
  // Inside: links that stay in the folder, and the folder itself reached through a link.
  fs::create_symlink("20250314-093005.png", at("assets/alias.png"));
  fs::create_directories(at("sub"));
  // Leads from "sub" to the real assets folder, so the path passes through a link yet ends inside.
  fs::create_symlink("../assets", at("sub/assets"));
  const fs::path via_link = temp_.path() / "notes-link";
  // With the folder itself named through a link, both sides have to be resolved before they are
  // compared, or each of its images would seem to lie outside.
  fs::create_symlink(folder(), via_link);

  struct Case {
    std::string dir;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {dir(), "/assets/leak.png", 403, ""},
      {dir(), "/assets/etc/x.png", 403, ""},
      {dir(), "/assets%2Fetc%2Fx.png", 403, ""},
      {dir(), "/assets/up.png", 403, ""},
      {dir(), "/assets/alias.png", 200, "PNG"},
      {dir(), "/sub/assets/20250314-093005.png", 200, "PNG"},
      {via_link.string(), "/assets/20250314-093005.png", 200, "PNG"},
      {via_link.string(), "/assets/leak.png", 403, ""},
  };
  for (const auto& c : cases) {
    const NoteResponse answer = answer_note_uri(c.dir, "note://localhost" + c.path);
    EXPECT_EQ(answer.status, c.status) << c.dir << " " << c.path;
    EXPECT_EQ(answer.body, c.body) << c.dir << " " << c.path;
  }
}

TEST_F(NoteScheme, NoStateYetAndNoFolder) {
  EXPECT_EQ(handle_note_request(nullptr, "note://localhost/a.jpg").status, 503);
  // The missing state is answered before the path is judged, so even a climbing path gives 503 and
  // not 403.
  EXPECT_EQ(handle_note_request(nullptr, "note://localhost/../x").status, 503);
  const std::string none = (temp_.path() / "none").string();
  EXPECT_EQ(answer_note_uri(none, "note://localhost/a.png").status, 404);
  // Asking for an image must not create the notes folder as a side effect.
  EXPECT_FALSE(fs::exists(none));
}

}  // namespace
}  // namespace zephlor::notes_test
