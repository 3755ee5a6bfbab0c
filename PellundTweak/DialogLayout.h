// Where a window host places a template's controls, in pixels: one control a row, in template
// order, so that a test can find a control's place from the template alone.
#pragma once

#include "Dialog.h"

#include <vector>

namespace tweak {

struct ControlRect {
    int id;
    int x, y, width, height;
};

struct DialogLayout {
    int width;
    int height;
    std::vector<ControlRect> controls;  // template order, labels (id -1) included
};

DialogLayout LayoutDialog(const DialogTemplate& layout);
// The rectangle of a control; null for an id the template does not have.
const ControlRect* FindRect(const DialogLayout& layout, int id);

}  // namespace tweak
