// Tallyform rendered by the qt desktop on Qt's offscreen platform: the picture has the frame, the two
// buttons and the two option buttons where the form's description puts them (15 twips to the pixel), and a
// person can look at the picture (TRELLIS_KEEP_MACHINE=1 keeps tallyform.png).
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdlib>
#include <fstream>
#include <map>

#include "forms_e2e.h"

using namespace trellis::testing;

// fontconfig keeps caches it never frees; under LeakSanitizer they are no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

struct PixelRect {
    int left, top, width, height;
};

class Render : public MachineTest {};

// How many distinct colours the picture has inside the rectangle.
int colours(const QImage& image, const PixelRect& r) {
    std::map<QRgb, int> seen;
    for (int y = r.top; y < r.top + r.height && y < image.height(); ++y)
        for (int x = r.left; x < r.left + r.width && x < image.width(); ++x) ++seen[image.pixel(x, y)];
    return int(seen.size());
}

int darkPixels(const QImage& image, const PixelRect& r) {
    int n = 0;
    for (int y = r.top; y < r.top + r.height && y < image.height(); ++y)
        for (int x = r.left; x < r.left + r.width && x < image.width(); ++x)
            if (QColor(image.pixel(x, y)).lightness() < 128) ++n;
    return n;
}

TEST_F(Render, TallyformAsTheFormDescribesIt) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string suppressions = machine_.dir() + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libfontconfig.so\n";
    std::string lsan = "suppressions=" + suppressions;
    if (const char* old = std::getenv("LSAN_OPTIONS")) lsan = std::string(old) + ":" + lsan;
    setenv("LSAN_OPTIONS", lsan.c_str(), 1);
    ASSERT_EQ(regsvr(machine_.dir(), kTallyon), 0);
    ASSERT_EQ(regsvr(machine_.dir(), kTallyvex), 0);
    std::string png = machine_.dir() + "/tallyform.png";
    ChildResult r = runTallyform(machine_.dir(), "grab " + png + "\nclose\n", "qt");
    ASSERT_EQ(r.exitCode, 0) << r.err;

    std::map<std::string, PixelRect> rects;
    for (const auto& rec : journalOf(machine_.dir()))
        if (rec.kind() == "grab")
            rects[rec.get("control")] = {std::atoi(rec.get("left").c_str()), std::atoi(rec.get("top").c_str()),
                                         std::atoi(rec.get("width").c_str()), std::atoi(rec.get("height").c_str())};
    ASSERT_TRUE(rects.count("Tallyon")) << "the qt desktop grabbed no picture";

    // The window's client area: (5415 - 120) x (2910 - 405) twips.
    EXPECT_EQ(rects["Tallyon"].width, 353);
    EXPECT_EQ(rects["Tallyon"].height, 167);
    struct Expect {
        const char* control;
        PixelRect rect;
    } expected[] = {
        {"Frame1", {0, 0, 353, 185}},      // 0, 0, 5295 x 2775
        {"ICalcBtn", {16, 24, 145, 33}},   // 240, 360, 2175 x 495
        {"IFincBtn", {16, 56, 145, 33}},   // 240, 840, 2175 x 495
        {"CppOption", {192, 32, 129, 17}},  // 2880, 480, 1935 x 255
        {"VBOption", {192, 56, 129, 17}},   // 2880, 840, 1935 x 255
        {"Label1", {32, 128, 289, 25}},    // 480, 1920, 4335 x 375
    };
    for (const Expect& e : expected) {
        ASSERT_TRUE(rects.count(e.control)) << e.control;
        const PixelRect& got = rects[e.control];
        EXPECT_EQ(got.left, e.rect.left) << e.control;
        EXPECT_EQ(got.top, e.rect.top) << e.control;
        EXPECT_EQ(got.width, e.rect.width) << e.control;
        EXPECT_EQ(got.height, e.rect.height) << e.control;
    }

    QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull()) << "no picture at " << png;
    EXPECT_EQ(image.width(), 353);
    EXPECT_EQ(image.height(), 167);
    // Each button is drawn (a border and its caption: many colours), and so is each option button; the
    // chosen option's indicator is dark in its middle, the other's is not.
    for (const char* c : {"ICalcBtn", "IFincBtn", "CppOption", "VBOption"})
        EXPECT_GT(colours(image, rects[c]), 4) << c << " is not drawn";
    const PixelRect& cpp = rects["CppOption"];
    const PixelRect& vb = rects["VBOption"];
    PixelRect cppDot{cpp.left + 4, cpp.top + cpp.height / 2 - 2, 6, 4};
    PixelRect vbDot{vb.left + 4, vb.top + vb.height / 2 - 2, 6, 4};
    EXPECT_GT(darkPixels(image, cppDot), darkPixels(image, vbDot)) << "CppOption should be the chosen one";
    // The frame's border runs down the left edge of the window: it differs from the empty face inside.
    QRgb face = image.pixel(300, 100);
    int border = 0;
    for (int y = 20; y < 120; ++y) border += image.pixel(0, y) != face ? 1 : 0;
    EXPECT_GT(border, 90) << "no frame border along the left edge";
}

}  // namespace
