// The dialog host on an X display: each dialog a top-level window (Xlib, drawn with Cairo) laid
// out by LayoutDialog, run modally with its own event loop; children nest. A click on a button
// or check box is a command, a click on a list or combo box moves its selection on, a click on
// the upper or lower half of an up-down control spins it, keys typed go to the edit last
// clicked (a click on another control takes the focus from it), and the window manager's close
// is command 2. The calls of a dialog's worker run in the event loop, which the worker wakes
// through a pipe.
#pragma once

#include "DialogHost.h"

#include <memory>
#include <string>

namespace tweak {

class X11DialogHost final : public DialogHost {
public:
    // Null when the display does not open (or X11 is not built in).
    static std::unique_ptr<X11DialogHost> Open(const std::string& display);
    ~X11DialogHost() override;

    int Run(int resource, DialogProc& proc) override;
    int MessageBox(std::string_view text, std::string_view caption, unsigned style) override;
    std::optional<std::string> AskSaveName(const SaveFileRequest& request) override;
    void SetWaitCursor(bool on) override;
    void WakeForWorker() override;

    struct Impl;

private:
    int RunTemplate(const DialogTemplate& layout, DialogProc& proc);
    explicit X11DialogHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tweak
