// What another window covered on the page is drawn again when that window goes. Without a
// compositor the X server asks the window to draw the part uncovered, and WebKit (GTK 3, painting
// on the CPU) drew nothing there: the part kept the window's bare background until the page
// itself changed.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <array>
#include <string>

#include "platform/web_shell.h"
#include "window_test.h"

namespace {

// A still page of one colour, unlike the window's own background.
const char* kPage = R"HTML(<!doctype html><html><body style="margin:0; background:rgb(40,120,200)">
<script>window.__SONVEX_IPC__.invoke("ready", {});</script></body></html>)HTML";
constexpr std::array<int, 3> kPageColour{40, 120, 200};

// The screen's pixel at (x, y).
std::array<int, 3> screen_pixel(int x, int y) {
    std::array<int, 3> out{-1, -1, -1};
    if (GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1)) {
        const guchar* px = gdk_pixbuf_get_pixels(p);
        out = {px[0], px[1], px[2]};
        g_object_unref(p);
    }
    return out;
}

// Where the other window lies; its middle and two corners are read.
constexpr int kX = 60, kY = 80, kWidth = 160, kHeight = 60;
constexpr std::array<std::array<int, 2>, 3> kPoints{
    {{kX + kWidth / 2, kY + kHeight / 2}, {kX + 2, kY + 2}, {kX + kWidth - 3, kY + kHeight - 3}}};

// Whether the page's colour is drawn at every point; `seen` is the last pixel read.
bool page_drawn_there(std::array<int, 3>* seen) {
    for (const auto& p : kPoints) {
        *seen = screen_pixel(p[0], p[1]);
        if (*seen != kPageColour) return false;
    }
    return true;
}

}  // namespace

class WindowRedraw : public platform_test::OwnDisplayWindowTest {};

TEST_F(WindowRedraw, WhatAnotherWindowUncoveredIsDrawnAgain) {
    platform::WebShellConfig cfg = platform_test::window_config("Redraw Test");
    cfg.background = {10, 10, 10};
    bool ready = false;
    platform::WebShell shell(cfg, platform_test::ready_page(kPage, &ready));
    ASSERT_NE(platform_test::view_in_corner("Redraw Test"), nullptr);

    enum class Step { Load, Painted, Covered, Uncovered } step = Step::Load;
    GtkWidget* cover = nullptr;
    bool painted = false, covered = false;
    std::array<int, 3> seen{};
    int ticks = 0;
    const bool done = platform_test::run_page_steps(shell, [&] {
        switch (step) {
            case Step::Load:
                if (ready) step = Step::Painted;
                return true;
            case Step::Painted:
                if (!page_drawn_there(&seen)) return true;
                painted = true;
                // A window of another colour over part of the page, as a tooltip or a dialog lies.
                cover = gtk_window_new(GTK_WINDOW_POPUP);
                gtk_window_move(GTK_WINDOW(cover), kX, kY);
                gtk_window_resize(GTK_WINDOW(cover), kWidth, kHeight);
                gtk_widget_show(cover);
                step = Step::Covered;
                return true;
            case Step::Covered:
                if (screen_pixel(kPoints[0][0], kPoints[0][1]) == kPageColour) return true;
                covered = true;
                gtk_widget_destroy(cover);
                step = Step::Uncovered;
                return true;
            case Step::Uncovered:
                // Looked for 5 s.
                return !page_drawn_there(&seen) && ++ticks < 100;
        }
        return false;
    });

    ASSERT_TRUE(painted) << "the page was never drawn (last seen " << seen[0] << "," << seen[1] << "," << seen[2]
                         << ")";
    ASSERT_TRUE(covered) << "the covering window was never drawn over the page";
    ASSERT_TRUE(done) << "the steps did not finish within 30 s";
    EXPECT_EQ(seen, kPageColour) << "where the other window was, the page is not drawn again within 5 s";
}
