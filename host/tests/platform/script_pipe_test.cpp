/*
 * Checks the client side of Audacity's scripting pipe, first its text rules on plain strings, then
 * whole sessions over real FIFOs. The sessions talk to a FakeScriptPipe thread or to FIFOs made by
 * hand in the test's own directory. An import asks for the tracks, sends each file followed by an
 * align command, and asks again, so success rests on tracks that appeared and not on an OK alone.
 * A failure carries a text and the flag listening, which is false when nobody serves the pipe.
 */
#include "platform/script_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fake_script_pipe.h"

using namespace std::chrono_literals;

namespace platform::daw::script_pipe {
namespace {

namespace fs = std::filesystem;

// A command is one line, so a line break inside a path would end it early and turn the rest into a
// second command; such a path gets no value. Spaces, apostrophes and ü pass unchanged inside the
// quotes.
TEST(ScriptPipe, QuotingEscapesBackslashAndQuoteAndRefusesLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/take 1.wav", R"("/tmp/take 1.wav")"},
      {R"(/tmp/a "b" ü.wav)", R"("/tmp/a \"b\" ü.wav")"},
      {R"(/tmp/it's back\slash.wav)", R"("/tmp/it's back\\slash.wav")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_argument(in).value(), out);
  EXPECT_FALSE(quote_argument("/tmp/two\nlines.wav").has_value());
  EXPECT_FALSE(quote_argument("/tmp/cr\r.wav").has_value());
}

// take_reply cuts one finished reply off the front of the buffer and leaves the rest. With the
// replies x and y both buffered, the first call yields "x\n" and y's reply stays for the next
// call.
TEST(ScriptPipe, RepliesAreTakenWholeAndOneAtATime) {
  struct Case {
    std::string buffer;
    bool complete;
    bool ok;
    std::string output;
    std::string left;
  };
  const Case cases[] = {
      {"\n[  ]\nBatchCommand finished: OK\n\n", true, true, "\n[  ]\n", ""},
      {"\nBatchCommand finished: Failed!\n\n", true, false, "\n", ""},
      {"\n[ ]\nBatchCommand finished: OK\n", false, false, "", ""},  // the blank line is still to come
      {"\n[ ]\nBatchCommand fin", false, false, "", ""},
      {"x\nBatchCommand finished: OK\n\ny\nBatchCommand finished: OK\n\n", true, true, "x\n",
       "y\nBatchCommand finished: OK\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    std::string buffer = c.buffer;
    auto r = take_reply(buffer);
    ASSERT_EQ(r.has_value(), c.complete);
    if (!r) {
      // An unfinished reply must stay untouched, because the bytes read next are appended to it.
      EXPECT_EQ(buffer, c.buffer);
      continue;
    }
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(buffer, c.left);
  }
}

TEST(ScriptPipe, TracksAreCountedEvenWhenANameHoldsTheWordKind) {
  EXPECT_EQ(count_tracks("\n[  ]\n"), 0);
  // The word kind stands three times in this text, but once inside a name with its quotes escaped,
  // so the count is 2.
  EXPECT_EQ(count_tracks(R"([ { "name":"a \"kind\": b", "kind":"wave" }, { "name":"c", "kind":"label" } ])"), 2);
}

class ScriptPipeSession : public ::testing::Test {
 protected:
  // The process id and the test name keep runs side by side out of each other's FIFOs.
  fs::path dir = fs::temp_directory_path() /
                 ("sonvex_script_pipe_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // The file has to exist because the import checks that it is readable. Its content does not
  // matter, as the fake only counts import commands and opens no sound file.
  fs::path sound(const std::string& name) {
    fs::create_directories(dir / "sounds");
    std::ofstream(dir / "sounds" / name) << "RIFF";
    return dir / "sounds" / name;
  }
};

TEST_F(ScriptPipeSession, NobodyServingThePipeIsToldApartFromOtherFailures) {
  fs::create_directories(dir);
  auto r = Session::open({(dir / "to").string(), (dir / "from").string()}, Clock::now() + 150ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().listening);
  // A FIFO left behind with no reader is the same: the module is off or Audacity is gone.
  ASSERT_EQ(::mkfifo((dir / "to").c_str(), 0600), 0);
  // Now the command FIFO exists, but without a reader, and the outcome has to be the same as with
  // no FIFO at all.
  r = Session::open({(dir / "to").string(), (dir / "from").string()}, Clock::now() + 150ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().listening);
}

TEST_F(ScriptPipeSession, ImportsEachFileAtTheCursorAndConfirmsTheTracks) {
  platform_test::FakeScriptPipe audacity(dir / "pipe");
  // The quotes in the first name must reach the fake escaped, while the second name needs no
  // escaping and is compared as it is.
  const auto a = sound("take \"1\".wav"), b = sound("take 2.wav");
  auto r = import_at_cursor(audacity.paths(), {a.string(), b.string()});
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // The order matters: each align follows its own import, before the next file comes in, and the
  // track counts frame the whole batch.
  EXPECT_EQ(audacity.commands(), (std::vector<std::string>{
                                     "GetInfo: Type=Tracks",
                                     "Import2: Filename=\"" + (dir / "sounds").string() + "/take \\\"1\\\".wav\"",
                                     "Align_StartToSelStart:",
                                     "Import2: Filename=\"" + b.string() + "\"",
                                     "Align_StartToSelStart:",
                                     "GetInfo: Type=Tracks",
                                 }));
  EXPECT_EQ(audacity.tracks(), 2);
  // A second insert right after the first reaches Audacity too, whether it lands on the session
  // that is closing or on the pipe made anew.
  auto again = import_at_cursor(audacity.paths(), {a.string()});
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(audacity.tracks(), 3);
}

TEST_F(ScriptPipeSession, RefusalsAndMissingTracksAreFailuresThatNameTheCause) {
  const auto a = sound("take.wav");
  {
    // A file that is gone is refused before Audacity is asked (its error dialog would hold the pipe).
    platform_test::FakeScriptPipe audacity(dir / "pipe1");
    auto r = import_at_cursor(audacity.paths(), {(dir / "gone.wav").string()});
    ASSERT_FALSE(r.has_value());
    // Nothing was sent, yet listening is true: a bad file must not be reported as a pipe that
    // nobody serves.
    EXPECT_TRUE(r.error().listening);
    EXPECT_NE(r.error().text.find("not a readable file"), std::string::npos) << r.error().text;
    EXPECT_TRUE(audacity.commands().empty());
  }
  {
    // Only the import fails; the track query still goes to standard(), so the session opens
    // normally and the refusal is the one cause left.
    platform_test::FakeScriptPipe audacity(dir / "pipe2", [](const std::string& cmd, int& tracks) {
      if (cmd.starts_with("Import2:")) return std::pair<bool, std::string>{false, "Could not import"};
      return platform_test::FakeScriptPipe::standard(cmd, tracks);
    });
    auto r = import_at_cursor(audacity.paths(), {a.string()});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("Audacity refused \"Import2:")) << r.error().text;
  }
  {
    // An answer of OK without a new track is not an import.
    platform_test::FakeScriptPipe audacity(dir / "pipe3", [](const std::string& cmd, int& tracks) {
      // standard() answers a command it does not know with OK and leaves the tracks alone. The
      // count is thus 0 before and after, which for one file reads "0 of 1".
      return platform_test::FakeScriptPipe::standard(cmd.starts_with("Import2:") ? "" : cmd, tracks);
    });
    auto r = import_at_cursor(audacity.paths(), {a.string()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Audacity answered the import, but 0 of 1 tracks appeared");
  }
}

// The FIFOs live in /tmp, where another local user could have made either name first: a name that
// is not a FIFO of this user is not Audacity's, and not a byte goes to it.
TEST_F(ScriptPipeSession, APipeThatIsNotAFifoOfThisUserIsRefusedAndNothingIsWritten) {
  const auto a = sound("take.wav");
  enum class Kind { RegularFile, OtherUsersFifo, LinkToOurFifo };
  struct Case {
    const char* what;
    bool commands_pipe;  // false: the answers pipe
    Kind kind;
  };
  const Case cases[] = {
      {"commands: a regular file", true, Kind::RegularFile},
      {"commands: another user's FIFO, read by them", true, Kind::OtherUsersFifo},
      {"commands: a link to a FIFO of ours", true, Kind::LinkToOurFifo},
      {"answers: a regular file", false, Kind::RegularFile},
      {"answers: another user's FIFO", false, Kind::OtherUsersFifo},
      {"answers: a link to a FIFO of ours", false, Kind::LinkToOurFifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind == Kind::OtherUsersFifo && ::geteuid() != 0) continue;  // only root can hand a FIFO to another user
    fs::remove_all(dir / "pipe");
    fs::create_directories(dir / "pipe");
    const Paths paths{(dir / "pipe" / "to").string(), (dir / "pipe" / "from").string()};
    // One name of the pair is wrong and the other is a proper FIFO, so the refusal can come only
    // from the wrong one, and the error text must name it.
    const std::string bad = c.commands_pipe ? paths.to_audacity : paths.from_audacity;
    const std::string good = c.commands_pipe ? paths.from_audacity : paths.to_audacity;
    ASSERT_EQ(::mkfifo(good.c_str(), 0600), 0);
    // Where the commands would arrive: read here, as a listener would.
    std::string listened = paths.to_audacity;
    switch (c.kind) {
      case Kind::RegularFile:
        std::ofstream{bad};
        break;
      case Kind::OtherUsersFifo:
        ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
        ASSERT_EQ(::chown(bad.c_str(), 65534, 65534), 0);
        break;
      case Kind::LinkToOurFifo: {
        const std::string target = bad + ".real";
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        fs::create_symlink(target, bad);
        // Anything written through the link would land in its target.
        if (c.commands_pipe) listened = target;
        break;
      }
    }
    // Without O_NONBLOCK this open would wait for a writer that never comes. Having a reader in
    // place also rules out "nobody is listening" as the reason for the failure.
    const int listener = ::open(listened.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(listener, 0);

    auto r = import_at_cursor(paths, {a.string()}, {.connect = 300ms, .per_file = 1s});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().listening);
    EXPECT_EQ(r.error().text, bad + " is not Audacity's scripting pipe (not a pipe made by this user), so nothing was sent");
    char byte;
    // Zero means an empty file or a FIFO without a writer, and -1 a FIFO with nothing to read yet.
    // Only a result of 1 would prove that a byte was sent.
    EXPECT_LE(::read(listener, &byte, 1), 0) << "a command was written";
    ::close(listener);
  }
}

TEST_F(ScriptPipeSession, ABusyAudacityIsWaitedForAndASilentOneEndsAtTheDeadline) {
  {
    platform_test::FakeScriptPipe audacity(dir / "busy", [](const std::string& cmd, int& tracks) {
      // The delay of 600 ms lies well inside the 3 s deadline, so the open has to sit it out.
      if (cmd.starts_with("GetInfo") && tracks == 0) std::this_thread::sleep_for(600ms);
      return platform_test::FakeScriptPipe::standard(cmd, tracks);
    });
    // Declared after the fake and so destroyed before it. The fake's destructor waits for its
    // serving thread, whose read loop ends only when the client's end of the FIFO is closed.
    auto s = Session::open(audacity.paths(), Clock::now() + 3s);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    // One probe, answered late: it was not sent again.
    EXPECT_EQ(audacity.commands().size(), 1u);
  }
  {
    platform_test::FakeScriptPipe audacity(dir / "silent", [](const std::string& cmd, int& tracks) {
      // The answer comes 1500 ms after the command, far past the 400 ms deadline. The fake then
      // writes to a client that has left, which it survives because it ignores SIGPIPE.
      std::this_thread::sleep_for(1500ms);
      return platform_test::FakeScriptPipe::standard(cmd, tracks);
    });
    const auto started = Clock::now();
    auto s = Session::open(audacity.paths(), started + 400ms);
    ASSERT_FALSE(s.has_value());
    // Someone holds the pipe open here, so a silent Audacity must not look like an absent one.
    EXPECT_TRUE(s.error().listening);
    EXPECT_NE(s.error().text.find("did not answer"), std::string::npos) << s.error().text;
  }
}

}  // namespace
}  // namespace platform::daw::script_pipe
