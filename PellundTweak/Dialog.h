// The dialog layer of the tweak utility. Every screen is a modal dialog built from a template
// (data: resource number, caption, size, font, controls) and driven by a dialog procedure that
// sees the dialog only through IDialog. Hosts give IDialog its body: a window under X11, a
// headless one for tests, and one on the console when there is no display.
#pragma once

#include <cstdint>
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
inline constexpr int kNotifyEditChange = 0x300;

// Command ids every dialog knows.
inline constexpr int kIdOk = 1;
inline constexpr int kIdClose = 2;

// Message box answers and styles.
inline constexpr int kMbOk = 0;
inline constexpr int kIdAnswerOk = 1;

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
    // Lists and combo boxes: items and the selection (-1: none).
    virtual void ClearItems(int id) = 0;
    virtual void AddItem(int id, std::string_view text) = 0;
    virtual std::vector<std::string> Items(int id) const = 0;
    virtual int Selection(int id) const = 0;
    virtual void SetSelection(int id, int index) = 0;
    virtual void SetFocus(int id) = 0;

    // Ends this dialog's modal run with a result.
    virtual void EndDialog(int result) = 0;
    // Runs a child dialog modally (owner: none); its result, or -1 when its template is missing.
    virtual int RunModal(int resource, DialogProc& proc) = 0;
    // A message box; the answer (kIdAnswerOk for an OK box).
    virtual int MessageBox(std::string_view text, std::string_view caption, unsigned style) = 0;
};

class DialogProc {
public:
    virtual ~DialogProc() = default;
    // The initialisation message; its result as the procedure returns it.
    virtual bool OnInit(IDialog& dialog) = 0;
    virtual bool OnCommand(IDialog& dialog, int id, int notify) = 0;
};

}  // namespace tweak
