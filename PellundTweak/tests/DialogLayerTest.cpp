// The controls of the dialog layer that carry their own state: up-down controls with their
// buddy edits, progress bars, and the save-file dialog's path completion on the hosts.
#include "DialogHost.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tweak {
namespace {

constexpr int kEdit = 10;
constexpr int kSpin = 11;
constexpr int kBar = 12;

// Records each command together with the control's text at the moment it arrives. A test can
// therefore tell that the edit already held its new text when the change was reported, not just
// that it changed in the end.
struct Recorder final : DialogProc {
    bool OnInit(IDialog&) override { return true; }
    bool OnCommand(IDialog& d, int id, int notify) override {
        commands.push_back({id, notify, d.ItemText(id)});
        return true;
    }
    struct Command {
        int id;
        int notify;
        std::string text;
    };
    std::vector<Command> commands;
};

// The last field of the up-down entry names kEdit as its buddy, which is what makes positions of
// kSpin appear in that edit.
DialogTemplate SpinTemplate() {
    DialogTemplate t{0, "Spin", 100, 50, "DejaVu Sans", 8, 0, {}};
    t.controls = {{kEdit, ControlKind::Edit, ""}, {kSpin, ControlKind::UpDown, "", true, true, kEdit},
                  {kBar, ControlKind::Progress, ""}};
    return t;
}

TEST(DialogLayerTest, UpDownShowsItsPositionInTheBuddyAndSpinsWithinItsRange) {
    const DialogTemplate t = SpinTemplate();
    Recorder proc;
    HeadlessDialogHost host;
    DialogState dialog(t, proc, host);
    // The upper end, 0x80000000, is one more than a signed 32-bit integer holds, so ranges and
    // positions have to be kept in a wider type.
    dialog.SetUpDownRange(kSpin, 0, 0x80000000LL);
    dialog.SetUpDownBase(kSpin, 16);
    // This is the amount one spin moves: from 0x10, one step up gives 0x10 + 0x40000 = 0x40010. In
    // base 16 the text is padded to four digits, and longer numbers keep all of theirs.
    dialog.SetUpDownAccel(kSpin, 0x40000);
    dialog.SetUpDownPos(kSpin, 0x1000);
    EXPECT_EQ(dialog.ItemText(kEdit), "0x1000");
    dialog.SetUpDownPos(kSpin, 0x10);
    EXPECT_EQ(dialog.ItemText(kEdit), "0x0010");

    dialog.Spin(kSpin, 1);
    EXPECT_EQ(dialog.ItemText(kEdit), "0x40010");
    // Exactly one command, although the position was set twice before: a position set by the
    // program is not reported, a spin is.
    ASSERT_EQ(proc.commands.size(), 1u);  // the buddy's text changed
    EXPECT_EQ(proc.commands[0].id, kEdit);
    EXPECT_EQ(proc.commands[0].notify, kNotifyEditChange);
    EXPECT_EQ(proc.commands[0].text, "0x40010");

    // The first step goes from 0x40010 back to 0x10; the second would land below zero and is held
    // at 0.
    dialog.Spin(kSpin, -1);
    dialog.Spin(kSpin, -1);  // below the range: stays at its low end
    EXPECT_EQ(dialog.UpDownPos(kSpin), 0);

    // A typed text is the position; one that is no number leaves the last one set.
    dialog.Type(kEdit, "13C0000");
    EXPECT_EQ(dialog.UpDownPos(kSpin), 0x13C0000);
    dialog.Type(kEdit, "zz");
    // The 0 is where the last spin left the position. The typed 13C0000 was only read from the
    // text and did not replace it.
    EXPECT_EQ(dialog.UpDownPos(kSpin), 0);

    dialog.SetUpDownBase(kSpin, 10);
    dialog.SetUpDownRange(kSpin, 1, 64);
    // 99 is held at the high end, 64, and base 10 shows it without prefix or padding.
    dialog.SetUpDownPos(kSpin, 99);
    EXPECT_EQ(dialog.ItemText(kEdit), "64");

    dialog.LeaveEdit(kEdit);
    EXPECT_EQ(proc.commands.back().notify, kNotifyKillFocus);
    EXPECT_EQ(proc.commands.back().id, kEdit);

    dialog.SetProgressRange(kBar, 0, 1024);
    dialog.SetProgressPos(kBar, 512);
    EXPECT_EQ(dialog.Control(kBar)->position, 512);
    EXPECT_EQ(dialog.Control(kBar)->high, 1024);
}

TEST(DialogLayerTest, SavePathsAreCompletedFromTheRequest) {
    SaveFileRequest request;
    request.initialDirectory = "/data/presets";
    request.defaultExtension = "reg";
    struct Case {
        const char* typed;
        const char* path;
    };
    // The folder is added only to a relative name, the extension only when the last path component
    // has no dot. The dot in "/tmp.d/x" belongs to the folder, so ".reg" is still added, and an
    // empty name stays empty.
    for (const Case& c : {Case{"vga", "/data/presets/vga.reg"}, Case{"vga.txt", "/data/presets/vga.txt"},
                          Case{"/tmp/x", "/tmp/x.reg"}, Case{"/tmp.d/x", "/tmp.d/x.reg"}, Case{"", ""}}) {
        EXPECT_EQ(CompleteSavePath(request, c.typed), c.path) << c.typed;
    }

    HeadlessDialogHost host;
    host.QueueFile("lcd");
    host.QueueFile(std::nullopt);
    EXPECT_EQ(host.SaveFileDialog(request), "/data/presets/lcd.reg");
    EXPECT_EQ(host.SaveFileDialog(request), std::nullopt);
    EXPECT_EQ(host.SaveFileDialog(request), std::nullopt);  // nothing queued: Cancel
    // Cancelled requests are recorded too.
    EXPECT_EQ(host.FileRequests().size(), 3u);
}

TEST(DialogLayerTest, SavingAsksBeforeReplacingAndRefusesAMissingFolder) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dialog-save-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "old.bin") << "kept";
    SaveFileRequest request;
    request.title = "Save Region As";
    request.initialDirectory = dir.string();
    request.defaultExtension = "bin";
    request.flags = 0x804;

    HeadlessDialogHost host;
    host.QueueFile("old");            // exists: asked, No
    host.QueueFile("missing/new");    // its folder does not exist: told, asked again
    host.QueueFile("old");            // exists: asked, Yes
    host.QueueAnswer(kIdAnswerNo);
    host.QueueAnswer(kIdAnswerOk);
    host.QueueAnswer(kIdAnswerYes);
    // One call uses up both queues: "old" is answered No, "missing/new" is acknowledged with OK,
    // and each time the name is asked for again, until the second "old" gets Yes.
    EXPECT_EQ(host.SaveFileDialog(request), (dir / "old.bin").string());
    ASSERT_EQ(host.Messages().size(), 3u);
    EXPECT_EQ(host.Messages()[0].text, (dir / "old.bin").string() + " already exists.\nDo you want to replace it?");
    EXPECT_EQ(host.Messages()[1].text, (dir / "missing").string() + "\nThe folder does not exist.");
    EXPECT_EQ(host.Messages()[0].caption, "Save Region As");
    EXPECT_EQ(host.FileRequests().size(), 3u);

    request.flags = 0;  // without the flags a name is taken as it is
    host.QueueFile("old");
    EXPECT_EQ(host.SaveFileDialog(request), (dir / "old.bin").string());
    EXPECT_EQ(host.Messages().size(), 3u);
    std::filesystem::remove_all(dir);
}

TEST(DialogLayerTest, ConsoleQuestionsReadTheirAnswer) {
    // The questions below share this input, so their order matters: "maybe" is rejected and "yes"
    // read in its place, "cancel" goes to the second question, and the empty line to the save
    // dialog.
    std::istringstream in("maybe\nyes\ncancel\n\n");
    std::ostringstream out;
    ConsoleDialogHost host(in, out);
    EXPECT_EQ(host.MessageBox("Reboot?", "Warning", kMbYesNoCancel), kIdAnswerYes);
    EXPECT_EQ(host.MessageBox("Overlap?", "WARNING", kMbOkCancel), kIdAnswerCancel);
    EXPECT_EQ(host.MessageBox("Note", "Info", kMbOk), kIdAnswerOk);  // reads nothing
    SaveFileRequest request;
    request.title = "Save Region As";
    EXPECT_EQ(host.SaveFileDialog(request), std::nullopt);  // an empty line cancels
    EXPECT_EQ(host.MessageBox("Erase?", "WARNING", kMbYesNo), kIdAnswerNo);  // end of input
    EXPECT_NE(out.str().find("error answer maybe"), std::string::npos);
    EXPECT_NE(out.str().find("file Save Region As"), std::string::npos);
}

}  // namespace
}  // namespace tweak
