// Painting: update areas, the paint messages' contexts, the screen surface of each top-level
// window (what the drawing module draws into) and its copy to the display.
#include "PalUiWndPrivate.h"

#include <algorithm>
#include <cstring>

namespace pal::ui::wnd {
namespace detail {
namespace {

// Gathers the parts of each window that need painting and carries finished pixels to the display.
// InvalidateLocked adds to a window's update region and wakes its thread, PaintCandidateLocked
// picks the next window to paint, and BeginPaint turns the region into the clip of a drawing
// context. The context draws into the top-level window's surface through SurfacesImpl; handing
// that surface back leads to PresentLocked, which copies the area on the owner thread. The model's
// lock is not recursive, so functions with Locked in their name expect it held, while the public
// ones take it themselves and drop it before calling window procedures or the drawing module.
const cairo_user_data_key_t kParentSurfaceKey{};

void DropParentSurface(void* surface) { cairo_surface_destroy(static_cast<cairo_surface_t*>(surface)); }

// The bounding box of the whole region, not its exact shape: rectangles {0,0,10,10} and
// {50,50,60,60} give {0,0,60,60}. An empty region gives an empty rectangle.
Rect Extents(const cairo_region_t* region) {
    cairo_rectangle_int_t e;
    cairo_region_get_extents(region, &e);
    return Rect{e.x, e.y, e.x + e.width, e.y + e.height};
}

// The window layer's side of the drawing module: a window's pixels are its top-level
// window's surface; a child draws into its part of it.
class SurfacesImpl final : public pal::draw::WindowSurfaces {
public:
    bool OuterRect(RTS_HANDLE hWindow, pal::draw::Rect* pRect) override {
        return GetWindowRect(hWindow, pRect) == ERR_OK;
    }

    // The caller owns one reference to the result and returns it through ReleaseSurface. Null
    // means there is nothing to draw into, for example a child lying wholly outside its top-level
    // window.
    cairo_surface_t* AcquireSurface(RTS_HANDLE hWindow) override {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hWindow);
        WindowRec* top = TopLevelLocked(w);
        if (top == nullptr || top->surface == nullptr) return nullptr;
        if (w == top) return cairo_surface_reference(top->surface);
        // A child's surface shares its top-level window's pixels, cut to what lies inside.
        const Rect place = RectInTopLocked(*w);
        const Rect inside = Intersect(place, Rect{0, 0, top->width, top->height});
        // A part cut at the surface's left or top edge would no longer begin at the child's own
        // origin, so such a child gets no surface. Overhang on the right or bottom is simply cut
        // off.
        if (place.left < 0 || place.top < 0 || IsEmpty(inside)) return nullptr;
        // Cairo must finish its pending drawing before the pixels are reached directly. With a
        // stride of 800 bytes, a child at (10, 5) begins at byte 5 * 800 + 10 * 4 = 4040.
        cairo_surface_flush(top->surface);
        unsigned char* data = cairo_image_surface_get_data(top->surface);
        const int stride = cairo_image_surface_get_stride(top->surface);
        cairo_surface_t* part = cairo_image_surface_create_for_data(
            data + static_cast<size_t>(inside.top) * static_cast<size_t>(stride) + static_cast<size_t>(inside.left) * 4,
            cairo_image_surface_get_format(top->surface), inside.right - inside.left, inside.bottom - inside.top, stride);
        // The part only borrows the pixel memory. The reference tied to it keeps that memory alive
        // until the part is destroyed, even if ResizeSurfaceLocked replaces the top-level surface
        // meanwhile.
        cairo_surface_set_user_data(part, &kParentSurfaceKey, cairo_surface_reference(top->surface), DropParentSurface);
        return part;
    }

    void ReleaseSurface(RTS_HANDLE hWindow, cairo_surface_t* surface, bool drawn) override {
        // The reference is given back before the lookup, so it is also dropped when the window has
        // gone in the meantime.
        cairo_surface_destroy(surface);
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hWindow);
        WindowRec* top = TopLevelLocked(w);
        // Between BeginPaint and EndPaint the area is shown even when nothing was drawn; outside
        // of that, only real drawing counts.
        if (top == nullptr || top->surface == nullptr || (!drawn && !w->painting)) return;
        const Rect place = RectInTopLocked(*w);
        Rect area = place;
        if (w->painting) {
            // The paint rectangle is moved from window to top-level coordinates: for a child at
            // (20, 30), {5,5,15,10} becomes {25,35,35,40}.
            area = Rect{place.left + w->paintRect.left, place.top + w->paintRect.top, place.left + w->paintRect.right,
                        place.top + w->paintRect.bottom};
        }
        // A child's drawing went through another cairo surface over the same memory, so cairo has
        // to be told that this one's pixels changed.
        cairo_surface_mark_dirty(top->surface);
        PresentLocked(*top, Intersect(area, Rect{0, 0, top->width, top->height}));
        // Drawing straight into a window covers its children: they paint themselves again.
        if (drawn && !w->painting) {
            for (Hwnd c : w->children) {
                WindowRec* child = WindowLocked(c);
                if (child != nullptr && child->visible) InvalidateLocked(*child, nullptr, false);
            }
        }
    }
};

// Runs from the owner's call queue and takes the lock itself, so queued calls must be carried out
// without it. The window is looked up again because it may have been destroyed since the call was
// queued.
void PresentOnOwner(Hwnd top, Rect area) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(top);
    if (w != nullptr && w->native != nullptr && w->thread->native) w->thread->native->Present(*w, area);
}

}  // namespace

pal::draw::WindowSurfaces& Surfaces() {
    static SurfacesImpl surfaces;
    return surfaces;
}

// Null means the whole client area. Other rectangles are cut to it: in a 100 by 50 window,
// {80,40,120,60} adds {80,40,100,50}. A rectangle wholly outside changes nothing and wakes nobody.
void InvalidateLocked(WindowRec& window, const Rect* pRect, bool erase) {
    const Rect client{0, 0, window.width, window.height};
    const Rect r = pRect != nullptr ? Intersect(*pRect, client) : client;
    if (IsEmpty(r)) return;
    if (window.update == nullptr) window.update = cairo_region_create();
    const cairo_rectangle_int_t cr{r.left, r.top, r.right - r.left, r.bottom - r.top};
    cairo_region_union_rectangle(window.update, &cr);
    // The flag is only ever raised here; a later call without erase does not take back an earlier
    // request. BeginPaint clears it.
    if (erase) window.erase = true;
    Wake(*window.thread);
}

// Call this while top.width and top.height still hold the old size. With the new size, the copy
// below would reach past the old surface and replace the fresh background with empty pixels. If
// the new surface cannot be made, the old one stays in use.
void ResizeSurfaceLocked(WindowRec& top, int width, int height) {
    cairo_surface_t* fresh = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(fresh) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(fresh);
        return;
    }
    cairo_t* cr = cairo_create(fresh);
    const pal::draw::Color background = top.cls && top.cls->background ? *top.cls->background : pal::draw::Rgb(255, 255, 255);
    cairo_set_source_rgb(cr, pal::draw::RedOf(background) / 255.0, pal::draw::GreenOf(background) / 255.0,
                         pal::draw::BlueOf(background) / 255.0);
    cairo_paint(cr);
    // What was shown stays where it was; the new parts show the background until painted.
    if (top.surface != nullptr) {
        cairo_surface_flush(top.surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, top.surface, 0, 0);
        // Only the part common to both sizes is copied: going from 300x200 to 400x150 keeps
        // 300x150.
        cairo_rectangle(cr, 0, 0, std::min(width, top.width), std::min(height, top.height));
        cairo_fill(cr);
        cairo_surface_destroy(top.surface);
    }
    cairo_destroy(cr);
    top.surface = fresh;
}

void PresentLocked(WindowRec& top, const Rect& area) {
    if (IsEmpty(area) || top.native == nullptr || !top.thread->native) return;
    if (IsOwnerLocked(top)) {
        top.thread->native->Present(top, area);
        return;
    }
    // The queued call holds the handle and a copy of the area, never the record, whose lifetime is
    // not tied to the queue.
    Hwnd h = top.handle;
    top.thread->calls.push_back([h, area] { PresentOnOwner(h, area); });
    Wake(*top.thread);
}

WindowRec* PaintCandidateLocked(ThreadQueue& queue) {
    for (auto& [h, w] : S().windows) {
        // A window between BeginPaint and EndPaint is passed over, so it gets no second paint
        // message while the first is being handled. Its new update area waits until EndPaint.
        if (w->thread.get() != &queue || w->update == nullptr || w->painting) continue;
        if (cairo_region_is_empty(w->update)) {
            cairo_region_destroy(w->update);
            w->update = nullptr;
            continue;
        }
        // A hidden window keeps its update region, so it becomes a candidate once it is visible.
        if (IsVisibleLocked(*w)) return w.get();
    }
    return nullptr;
}

}  // namespace detail

using namespace detail;

RTS_RESULT InvalidateRect(Hwnd hwnd, const Rect* pRect, bool erase) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr) return ERR_INVALID_HANDLE;
    InvalidateLocked(*w, pRect, erase);
    return ERR_OK;
}

bool GetUpdateRect(Hwnd hwnd, Rect* pRect) {
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w == nullptr || w->update == nullptr || cairo_region_is_empty(w->update)) {
        if (pRect != nullptr) *pRect = Rect{};
        return false;
    }
    if (pRect != nullptr) *pRect = Extents(w->update);
    return true;
}

// Paints at once instead of waiting for the message loop. For another thread's window the work is
// only queued, so ERR_OK then does not mean that the painting is done.
RTS_RESULT UpdateWindow(Hwnd hwnd) {
    if (DeferToOwner(hwnd, [hwnd] { UpdateWindow(hwnd); })) return ERR_OK;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr) return ERR_INVALID_HANDLE;
        if (w->update == nullptr || cairo_region_is_empty(w->update) || !IsVisibleLocked(*w) || w->painting) return ERR_OK;
    }
    // Sent with the lock released, since the window procedure calls BeginPaint, which takes it.
    DispatchMessage(MakeMsg(hwnd, kWmPaint, 0, 0));
    return ERR_OK;
}

pal::draw::Dc* BeginPaint(Hwnd hwnd, PaintInfo* pInfo) {
    if (pInfo == nullptr) return nullptr;
    *pInfo = PaintInfo{};
    cairo_region_t* region = nullptr;
    bool erase = false;
    std::vector<Rect> children;
    {
        std::lock_guard<std::mutex> guard(S().lock);
        WindowRec* w = WindowLocked(hwnd);
        if (w == nullptr || !IsOwnerLocked(*w)) return nullptr;
        // The region moves from the window to this function, which destroys it below. Areas
        // invalidated from here on collect in a new region for the next paint message.
        region = w->update != nullptr ? w->update : cairo_region_create();
        w->update = nullptr;
        erase = w->erase;
        w->erase = false;
        w->beganPaint = true;
        w->painting = true;
        pInfo->rcPaint = Extents(region);
        w->paintRect = pInfo->rcPaint;
        // The children's rectangles are copied while the lock is held, because the drawing calls
        // below run without it and reach back into SurfacesImpl, which locks again.
        for (Hwnd c : w->children) {
            WindowRec* child = WindowLocked(c);
            if (child != nullptr && child->visible) children.push_back(Rect{child->x, child->y, child->x + child->width, child->y + child->height});
        }
    }
    pal::draw::Dc* dc = pal::draw::GetWindowDc(hwnd);
    if (dc != nullptr) {
        // Only the update area is painted, and the shown children keep their pixels.
        const int n = cairo_region_num_rectangles(region);
        // With no update area the clip is set to an empty rectangle, so that drawing has no
        // effect.
        if (n == 0) {
            const Rect none{0, 0, 0, 0};
            pal::draw::SetClipRect(dc, &none);
        }
        for (int i = 0; i < n; ++i) {
            cairo_rectangle_int_t r;
            cairo_region_get_rectangle(region, i, &r);
            const Rect rect{r.x, r.y, r.x + r.width, r.y + r.height};
            if (i == 0) {
                pal::draw::SetClipRect(dc, &rect);
            } else {
                pal::draw::UnionClipRect(dc, rect);
            }
        }
        for (const Rect& child : children) pal::draw::ExcludeClipRect(dc, child);
    }
    cairo_region_destroy(region);
    pInfo->dc = dc;
    // The erase message goes out after the clip is set, so the background too is confined to the
    // update area. The window procedure gets the context and rcPaint, and a nonzero answer is
    // recorded in erased.
    if (erase && !IsEmpty(pInfo->rcPaint)) {
        pInfo->erased = SendMessage(hwnd, kWmEraseBkgnd, reinterpret_cast<RTS_UINTPTR>(dc),
                                    reinterpret_cast<RTS_INTPTR>(&pInfo->rcPaint)) != 0;
    }
    return dc;
}

void EndPaint(Hwnd hwnd, PaintInfo* pInfo) {
    if (pInfo == nullptr) return;
    // Ending the context hands the surface back, which shows the painted area.
    pal::draw::DeleteDc(pInfo->dc);
    pInfo->dc = nullptr;
    std::lock_guard<std::mutex> guard(S().lock);
    WindowRec* w = WindowLocked(hwnd);
    if (w != nullptr) w->painting = false;
}

}  // namespace pal::ui::wnd
