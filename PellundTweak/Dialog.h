// The dialog layer of the tweak utility. Every screen is a modal dialog built from a template
// (data: resource number, caption, size, font, controls) and driven by a dialog procedure that
// sees the dialog only through IDialog. Hosts give IDialog its body: a window under X11, a
// headless one for tests, and one on the console when there is no display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tweak {

enum class ControlKind { Static, Group, Button, CheckBox, Edit, List, Combo, UpDown, Progress };

struct ControlTemplate {
    int id;  // -1: a label without id
    ControlKind kind;
    std::string text;
    bool visible = true;
    bool enabled = true;
    int buddy = 0;  // up-down controls: the edit that shows the position
    bool multiple = false;  // lists: several lines can be selected at once
};

struct DialogTemplate {
    int resource;
    std::string caption;
    int width;  // dialog units
    int height;
    std::string font;  // a fontconfig family of about the template's size
    int fontSize;
    uint32_t style;
    std::vector<ControlTemplate> controls;
};

// The template of a resource number; null when the program has none.
const DialogTemplate* FindTemplate(int resource);

// Notification codes of a command.
inline constexpr int kNotifyClicked = 0;
inline constexpr int kNotifySelChange = 1;
inline constexpr int kNotifyKillFocus = 0x200;
inline constexpr int kNotifyEditChange = 0x300;

// Command ids every dialog knows.
inline constexpr int kIdOk = 1;
inline constexpr int kIdClose = 2;

// Message box styles (the low four bits choose the buttons) and answers.
inline constexpr unsigned kMbOk = 0;
inline constexpr unsigned kMbOkCancel = 1;
inline constexpr unsigned kMbYesNoCancel = 3;
inline constexpr unsigned kMbYesNo = 4;
inline constexpr unsigned kMbButtonMask = 0xF;
inline constexpr int kIdAnswerOk = 1;
inline constexpr int kIdAnswerCancel = 2;
inline constexpr int kIdAnswerYes = 6;
inline constexpr int kIdAnswerNo = 7;

// Save-file flags: ask before an existing file is replaced; refuse a folder that does not exist.
inline constexpr unsigned kSaveAskOverwrite = 0x004;
inline constexpr unsigned kSavePathMustExist = 0x800;

// What a save-file dialog asks for. The answer is a full path; a name typed without an
// extension gets the default one.
struct SaveFileRequest {
    std::string title;
    std::vector<std::pair<std::string, std::string>> filters;  // {name, pattern such as "*.bin"}
    int filterIndex = 1;                                       // 1-based, as the filter list is
    std::string initialDirectory;                              // empty: the working directory
    std::string initialName;
    std::string defaultExtension;  // without the dot
    unsigned flags = 0;
};

// The path a typed name stands for: relative names lie in the initial directory, and a name
// without an extension gets the default one.
std::string CompleteSavePath(const SaveFileRequest& request, std::string typed);

class DialogProc;

class IDialog {
public:
    virtual ~IDialog() = default;

    virtual int Resource() const = 0;
    virtual void SetCaption(std::string_view text) = 0;
    virtual std::string Caption() const = 0;
    virtual std::string ItemText(int id) const = 0;
    virtual void SetItemText(int id, std::string_view text) = 0;
    virtual void EnableItem(int id, bool enabled) = 0;
    virtual bool ItemEnabled(int id) const = 0;
    virtual void ShowItem(int id, bool visible) = 0;
    virtual bool ItemVisible(int id) const = 0;
    virtual bool Checked(int id) const = 0;
    virtual void SetChecked(int id, bool checked) = 0;
    // Lists and combo boxes: items and the selection (-1: none). In a list of several
    // selected lines the selection is the caret line, the one the user acted on last.
    virtual void ClearItems(int id) = 0;
    virtual void AddItem(int id, std::string_view text) = 0;
    virtual std::vector<std::string> Items(int id) const = 0;
    virtual int Selection(int id) const = 0;
    virtual void SetSelection(int id, int index) = 0;
    // The selected lines in ascending order; of a single-selection list at most its selection.
    virtual std::vector<int> SelectedItems(int id) const = 0;
    // Adds a line to the selection of a multiple-selection list or takes it out.
    virtual void SetItemSelected(int id, int index, bool selected) = 0;
    virtual void SetFocus(int id) = 0;

    // Ends this dialog's modal run with a result.
    virtual void EndDialog(int result) = 0;
    // Runs a child dialog modally (owner: none); its result, or -1 when its template is missing.
    virtual int RunModal(int resource, DialogProc& proc) = 0;
    // A message box; the answer (kIdAnswerOk for an OK box).
    virtual int MessageBox(std::string_view text, std::string_view caption, unsigned style) = 0;

    // Up-down controls: a position within a range, shown in the buddy edit in base 10 or 16
    // ("0x" and at least four hex digits). The position is read back from the buddy's text, as
    // the user may have typed there; a text that is no number gives the last position set.
    virtual void SetUpDownRange(int id, int64_t low, int64_t high) = 0;
    virtual void SetUpDownPos(int id, int64_t position) = 0;
    virtual int64_t UpDownPos(int id) const = 0;
    virtual void SetUpDownBase(int id, int base) = 0;
    // The step of one arrow press.
    virtual void SetUpDownAccel(int id, int64_t step) = 0;

    // Progress bars.
    virtual void SetProgressRange(int id, int low, int high) = 0;
    virtual void SetProgressPos(int id, int position) = 0;

    // The wait cursor over the program's windows while a long step runs.
    virtual void SetWaitCursor(bool on) = 0;
    // The save-file dialog; the chosen path, or nothing when the user cancels.
    virtual std::optional<std::string> SaveFileDialog(const SaveFileRequest& request) = 0;

    // Starts the dialog's worker (one at a time): `body` runs on a thread of its own and
    // reaches the dialog only through the IDialog it is given. Each of its calls runs on the
    // dialog's thread, between the user's actions, and the worker waits for the result, so a
    // worker can show texts and progress, ask questions, open the save-file dialog and end
    // the dialog. The dialog's run returns only after the worker has finished.
    virtual void StartWorker(std::function<void(IDialog&)> body) = 0;
};

class DialogProc {
public:
    virtual ~DialogProc() = default;
    // The initialisation message; its result as the procedure returns it.
    virtual bool OnInit(IDialog& dialog) = 0;
    virtual bool OnCommand(IDialog& dialog, int id, int notify) = 0;
};

}  // namespace tweak
