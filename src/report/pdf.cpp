// The PDF renderer: cairo's PDF surface for the pages and the vector charts,
// pango for every text (shaping, wrapping, bidirectional text and font
// fallback through fontconfig).
//
// Pages are filled top to bottom by one cursor. Blocks (a signal, a chart row,
// a heading with what follows) move whole to the next page when they do not fit
// and fit on an empty page; anything taller flows over pages line by line.
// Shaping is the expensive part, so short texts that repeat (labels, states,
// severities, times) are shaped once and kept in a bounded cache.
#include "report/report.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/json_write.h"
#include "core/shared_lib.h"
#include "core/try.h"

namespace report {

namespace {

// The cairo, pango and glib functions the report draws with, resolved when the
// first report is made: most commands make none, and these libraries, with
// fontconfig, freetype and harfbuzz behind them, weigh on every program start.
#define ZARNO_CAIRO_FUNCTIONS(X)                                                                          \
    X(cairo_create) X(cairo_destroy) X(cairo_fill) X(cairo_get_source) X(cairo_line_to) X(cairo_move_to)  \
    X(cairo_pattern_destroy) X(cairo_pattern_reference) X(cairo_pdf_surface_create_for_stream)            \
    X(cairo_pdf_surface_set_metadata) X(cairo_rectangle) X(cairo_set_line_width) X(cairo_set_source)      \
    X(cairo_set_source_rgb) X(cairo_show_page) X(cairo_status) X(cairo_status_to_string) X(cairo_stroke)  \
    X(cairo_surface_destroy) X(cairo_surface_finish) X(cairo_surface_status)
// A function called through gfx() must be named in the list of the library that exports it. The
// one entry yields both the pointer member and the symbol that is looked up, so the two cannot
// drift apart.
#define ZARNO_PANGO_FUNCTIONS(X)                                                                               \
    X(pango_attr_font_desc_new) X(pango_attr_foreground_new) X(pango_attr_list_insert) X(pango_attr_list_new)  \
    X(pango_attr_list_unref) X(pango_attr_weight_new) X(pango_context_set_round_glyph_positions)               \
    X(pango_font_description_free) X(pango_font_description_from_string) X(pango_font_map_create_context)      \
    X(pango_font_map_list_families) X(pango_font_map_load_font) X(pango_layout_get_baseline)                   \
    X(pango_layout_get_iter) X(pango_layout_get_size) X(pango_layout_iter_free)                                \
    X(pango_layout_iter_get_baseline) X(pango_layout_iter_get_line_extents)                                    \
    X(pango_layout_iter_get_line_readonly) X(pango_layout_iter_next_line) X(pango_layout_new)                  \
    X(pango_layout_set_attributes) X(pango_layout_set_ellipsize) X(pango_layout_set_font_description)          \
    X(pango_layout_set_height) X(pango_layout_set_text) X(pango_layout_set_width) X(pango_layout_set_wrap)
// Kept apart from the pango list because these symbols live in libpangocairo, and each list is
// resolved against a single library.
#define ZARNO_PANGOCAIRO_FUNCTIONS(X)                                                                        \
    X(pango_cairo_context_set_resolution) X(pango_cairo_create_context) X(pango_cairo_font_map_get_default)  \
    X(pango_cairo_show_layout) X(pango_cairo_show_layout_line)
#define ZARNO_GOBJECT_FUNCTIONS(X)  \
    X(g_object_unref)
#define ZARNO_GLIB_FUNCTIONS(X)  \
    X(g_free)

// One function pointer per listed name, null until graphicsLibraries() has filled it.
struct Graphics {
// The type comes from the library's header, so a call through the table is checked like a direct
// one. decltype does not evaluate its operand, so no link-time reference to the function arises.
// The leading :: is needed because the member has the same name as the function.
#define ZARNO_GRAPHICS_MEMBER(name) decltype(&::name) name = nullptr;
    ZARNO_CAIRO_FUNCTIONS(ZARNO_GRAPHICS_MEMBER)
    ZARNO_PANGO_FUNCTIONS(ZARNO_GRAPHICS_MEMBER)
    ZARNO_PANGOCAIRO_FUNCTIONS(ZARNO_GRAPHICS_MEMBER)
    ZARNO_GOBJECT_FUNCTIONS(ZARNO_GRAPHICS_MEMBER)
    ZARNO_GLIB_FUNCTIONS(ZARNO_GRAPHICS_MEMBER)
#undef ZARNO_GRAPHICS_MEMBER
};

// The table, or why one of the libraries could not be loaded.
const core::Result<Graphics>& graphicsLibraries() {
    // A local static is initialised once, even when threads arrive together. A failure is kept as
    // well: later calls return the same error without another attempt to load.
    static const core::Result<Graphics> lib = []() -> core::Result<Graphics> {
        Graphics g;
// Pairs the name as text with the address of its pointer in `g`, so that the loader can write the
// resolved function there.
#define ZARNO_GRAPHICS_SYMBOL(name) {#name, reinterpret_cast<void**>(&g.name)},
        const core::SharedSymbol cairo[] = {ZARNO_CAIRO_FUNCTIONS(ZARNO_GRAPHICS_SYMBOL)};
        const core::SharedSymbol pango[] = {ZARNO_PANGO_FUNCTIONS(ZARNO_GRAPHICS_SYMBOL)};
        const core::SharedSymbol pangocairo[] = {ZARNO_PANGOCAIRO_FUNCTIONS(ZARNO_GRAPHICS_SYMBOL)};
        const core::SharedSymbol gobject[] = {ZARNO_GOBJECT_FUNCTIONS(ZARNO_GRAPHICS_SYMBOL)};
        const core::SharedSymbol glib[] = {ZARNO_GLIB_FUNCTIONS(ZARNO_GRAPHICS_SYMBOL)};
#undef ZARNO_GRAPHICS_SYMBOL
        // The arrays differ in length, so they are held as spans to fit in one list. A library
        // that fails to load ends the lambda with its error, and the partly filled table is
        // dropped.
        for (const auto& [soname, symbols] : {std::pair<const char*, std::span<const core::SharedSymbol>>{"libcairo.so.2", cairo},
                                              std::pair<const char*, std::span<const core::SharedSymbol>>{"libpango-1.0.so.0", pango},
                                              std::pair<const char*, std::span<const core::SharedSymbol>>{"libpangocairo-1.0.so.0", pangocairo},
                                              std::pair<const char*, std::span<const core::SharedSymbol>>{"libgobject-2.0.so.0", gobject},
                                              std::pair<const char*, std::span<const core::SharedSymbol>>{"libglib-2.0.so.0", glib}}) {
            TRY(core::loadSharedLibrary(soname, symbols));
        }
        return g;
    }();
    return lib;
}

#undef ZARNO_CAIRO_FUNCTIONS
#undef ZARNO_PANGO_FUNCTIONS
#undef ZARNO_PANGOCAIRO_FUNCTIONS
#undef ZARNO_GOBJECT_FUNCTIONS
#undef ZARNO_GLIB_FUNCTIONS

// Only after graphicsLibraries() has succeeded.
const Graphics& gfx() { return *graphicsLibraries(); }

// A4 in points; the content box inside the margins, with room for the footer.
constexpr double kPageW = 595.2756, kPageH = 841.8898;
// kBottom is about 779.9. The footer's rule lies at kPageH - 44, about 797.9, and its text 4
// points lower, so some 18 points stay clear between the content and the rule.
constexpr double kLeft = 50, kRight = kPageW - 50, kTop = 50, kBottom = kPageH - 62;
// About 495.3 points; the height from kTop to kBottom is about 729.9. Both bound what fits on one
// page.
constexpr double kWidth = kRight - kLeft;
// Named in the message of CheckFonts; it has to match the family in kStyleFonts, which is what is
// really loaded.
constexpr const char* kFamily = "Sans";

// The values index kStyleFonts and `fonts_`, so the order must match the font list and kStyleCount
// must stay last. cached() also turns the value into the first character of its key, which needs
// the values to stay single digits.
enum Style { kBody, kBold, kSmall, kTitle, kH2, kH3, kStyleCount };
constexpr std::array<const char*, kStyleCount> kStyleFonts = {"Sans 9", "Sans Bold 9", "Sans 7.5",
                                                              "Sans Bold 20", "Sans Bold 14", "Sans Bold 11"};

// Components run from 0 to 1, as cairo takes them.
struct Rgb {
    double r, g, b;
};
constexpr Rgb kText{0.13, 0.13, 0.13}, kMuted{0.42, 0.42, 0.42}, kRule{0.80, 0.80, 0.80}, kBand{0.93, 0.94, 0.96},
    kAxis{0.55, 0.55, 0.55};

// An unknown or empty severity gets the grey at the end; the legend's "other" chip gets its colour
// in the same way.
Rgb severityColor(std::string_view s) {
    if (s == "high") return {0.76, 0.22, 0.17};
    if (s == "medium") return {0.90, 0.49, 0.13};
    if (s == "low") return {0.83, 0.68, 0.05};
    return {0.58, 0.65, 0.65};
}

// Colours for states and domains, in the order the names come.
constexpr std::array<Rgb, 8> kPalette = {Rgb{0.16, 0.40, 0.65}, Rgb{0.20, 0.60, 0.45}, Rgb{0.55, 0.35, 0.65},
                                         Rgb{0.85, 0.45, 0.30}, Rgb{0.30, 0.55, 0.75}, Rgb{0.60, 0.55, 0.25},
                                         Rgb{0.75, 0.30, 0.50}, Rgb{0.40, 0.40, 0.45}};

// Valid UTF-8 that pango draws without complaint: control characters become
// their visible pictures (U+2400...), tabs become spaces, and line breaks stay
// only where `keepNewlines` (elsewhere they become spaces).
std::string printable(std::string_view raw, bool keepNewlines) {
    std::string s = core::toValidUtf8(raw);
    std::string out;
    out.reserve(s.size());
    // Going byte by byte is enough: the bytes of a multi-byte character are 0x80 or higher, so the
    // ASCII tests cannot hit one, and they are copied unchanged. The exception is the lead byte
    // 0xC2, which needs a look at the byte after it.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out.push_back(keepNewlines ? '\n' : ' ');
        } else if (c == '\t' || c == '\r') {
            out.push_back(' ');
        } else if (c < 0x20) {
            out += "\xE2\x90";
            // The pictures start at U+2400, encoded E2 90 80, so the last byte is 0x80 plus the
            // control code. Escape, 0x1B, becomes E2 90 9B, which is U+241B.
            out.push_back(static_cast<char>(0x80 + c));
        } else if (c == 0x7F) {
            out += "\xE2\x90\xA1";
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            out += "\xEF\xBF\xBD";  // C1 controls (U+0080..U+009F)
            // The second byte was replaced together with the first; copying it alone would leave
            // invalid UTF-8. A no-break space, C2 A0, does not come this way and is kept.
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Returns a view of the argument, so the result must not outlive the string passed in.
std::string_view orNone(std::string_view s) { return s.empty() ? std::string_view("(none)") : s; }

struct Group {
    std::string heading, subline;
    std::vector<const Signal*> signals;
};

// Draws one report in one call of run(). The cursor `y_` is the state that the sections share: a
// block reserves room with ensure() or flow(), draws at `y_` and moves it down. Starting a page
// changes the cairo colour, so code that draws after a possible page break has to set its colour
// again. Layouts come either from make(), and the caller unrefs them, or from the cache, and the
// caller must not.
class Renderer {
public:
    // Keeps references, not copies: the data and the sink must outlive the renderer.
    Renderer(const ReportData& d, const Sink& sink) : d_(d), sink_(sink) {}
    // The pointers are tested because run() may not have created the objects behind them. The kept
    // messages are normally gone by now, each handed over at its last use.
    ~Renderer() {
        clearCache();
        for (auto& [text, k] : messages_)
            if (k.layout) gfx().g_object_unref(k.layout);
        if (ctx_) gfx().g_object_unref(ctx_);
        for (auto* f : fonts_)
            if (f) gfx().pango_font_description_free(f);
        if (cr_) gfx().cairo_destroy(cr_);
        if (surface_) gfx().cairo_surface_destroy(surface_);
    }

    // The order of the sections matters beyond the layout of the document: sceneChart() builds the
    // groups that signalList() walks. The context and the fonts must exist before beginPage(),
    // which already shapes the footer's text.
    core::Status run() {
        surface_ = gfx().cairo_pdf_surface_create_for_stream(&Renderer::write, this, kPageW, kPageH);
        cr_ = gfx().cairo_create(surface_);
        gfx().cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE,
                                       printable(d_.title + " · " + d_.projectName, false).c_str());
        gfx().cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "zarno-oru");
        ctx_ = gfx().pango_cairo_create_context(cr_);
        gfx().pango_cairo_context_set_resolution(ctx_, 72);  // one font point is one PDF point
        gfx().pango_context_set_round_glyph_positions(ctx_, FALSE);
        for (int i = 0; i < kStyleCount; ++i) fonts_[i] = gfx().pango_font_description_from_string(kStyleFonts[i]);

        beginPage();
        titleBlock();
        statistics();
        sceneChart();
        writerStatistics();
        signalList();
        noLongerDetectedList();
        gfx().cairo_show_page(cr_);
        // Finishing writes what is still outstanding through write(), so the status can be judged
        // only after this call. Cairo keeps the first error on the object, which is why the
        // drawing calls before need no checks of their own.
        gfx().cairo_surface_finish(surface_);
        cairo_status_t st = gfx().cairo_surface_status(surface_);
        // The surface reports output errors, such as a sink that returned false; the context may
        // hold a drawing error that the surface does not show.
        if (st == CAIRO_STATUS_SUCCESS) st = gfx().cairo_status(cr_);
        if (st != CAIRO_STATUS_SUCCESS) return core::fail(fmt::format("failed to write PDF: {}", gfx().cairo_status_to_string(st)));
        return {};
    }

private:
    // ---- output and pages ----

    static cairo_status_t write(void* self, const unsigned char* data, unsigned int length) {
        // `self` is the Renderer given when the surface was created. A false from the sink becomes
        // a write error, which puts the surface into an error state that run() reports.
        auto* r = static_cast<Renderer*>(self);
        return r->sink_(std::string_view(reinterpret_cast<const char*>(data), length)) ? CAIRO_STATUS_SUCCESS
                                                                                       : CAIRO_STATUS_WRITE_ERROR;
    }

    // Puts the cursor at the top and draws the footer at once, so a page has its footer however
    // its content ends. The colour is left at kMuted.
    void beginPage() {
        y_ = kTop;
        // Footer: the report and project on the left, the page number on the right.
        setColor(kRule);
        gfx().cairo_set_line_width(cr_, 0.5);
        gfx().cairo_move_to(cr_, kLeft, kPageH - 44);
        gfx().cairo_line_to(cr_, kRight, kPageH - 44);
        gfx().cairo_stroke(cr_);
        PangoLayout* pageNo = cached(kSmall, fmt::format("Page {}", page_));
        const double w = widthOf(pageNo);
        // Shaped once and used for page after page. `keep_` owns the layout; clearCache() releases
        // it and sets `footer_` to null, and the next page then builds it anew.
        if (!footer_) {
            footer_ = gfx().pango_layout_new(ctx_);
            gfx().pango_layout_set_font_description(footer_, fonts_[kSmall]);
            gfx().pango_layout_set_text(footer_, printable(d_.title + " · " + d_.projectName, false).c_str(), -1);
            gfx().pango_layout_set_ellipsize(footer_, PANGO_ELLIPSIZE_END);
            keep_.push_back(footer_);
        }
        // Set for each page because the page number grows wider. A gap of 20 points stays between
        // the two texts, and a longer title is cut with an ellipsis.
        gfx().pango_layout_set_width(footer_, static_cast<int>((kWidth - w - 20) * PANGO_SCALE));
        setColor(kMuted);
        show(footer_, kLeft, kPageH - 40);
        show(pageNo, kRight - w, kPageH - 40);
    }

    void newPage() {
        // Finishes the old page before the number goes up, since beginPage() prints `page_`
        // straight away.
        gfx().cairo_show_page(cr_);
        ++page_;
        beginPage();
    }

    // Starts a new page unless `h` points still fit below the cursor (or the
    // page is still empty).
    void ensure(double h) {
        // At y 700 a block of 100 points would end at 800, past 779.9, and moves on. The second
        // test stops a block taller than a page from leaving an empty page behind.
        if (y_ + h > kBottom && y_ > kTop) newPage();
    }

    // ---- text ----

    void setColor(Rgb c) { gfx().cairo_set_source_rgb(cr_, c.r, c.g, c.b); }

    // Returns a layout that the caller owns. A width of 0 leaves the text on one unwrapped line;
    // otherwise words too long for the line are broken inside. The text must be valid UTF-8, which
    // is what printable() provides.
    PangoLayout* make(Style s, const std::string& text, double width) {
        PangoLayout* l = gfx().pango_layout_new(ctx_);
        gfx().pango_layout_set_font_description(l, fonts_[s]);
        if (width > 0) {
            gfx().pango_layout_set_width(l, static_cast<int>(width * PANGO_SCALE));
            gfx().pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
        }
        gfx().pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
        return l;
    }

    // A single-line layout of a short, often repeated text (already printable),
    // owned by the cache.
    PangoLayout* cached(Style s, const std::string& text) {
        std::string key;
        key.reserve(text.size() + 1);
        // The style is part of the key because the same text in another font is another layout.
        // "Page 1" in kSmall has the key "2Page 1".
        key.push_back(static_cast<char>('0' + s));
        key += text;
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        PangoLayout* l = make(s, text, 0);
        cache_.emplace(std::move(key), l);
        return l;
    }

    // A "Label: value" field on one line: the label in bold grey and the value
    // (with its leading space) as two cached layouts. Labels and most values
    // repeat from signal to signal (states, severities, the times of one
    // analysis run), so most fields are shaped once. Drawn as two layouts, the
    // labels of a signal can be drawn together, which keeps the PDF's text
    // objects few; both sit on the baseline the line would have as one layout.
    struct Field {
        PangoLayout* label;  // owned by the cache
        PangoLayout* value;  // owned by the cache
        double width, height, labelWidth, labelDy, valueDy;
    };

    Field cachedField(std::string_view label, const std::string& value) {
        Field f{};
        std::string key;
        key.reserve(label.size() + 1);
        // The letter keeps bold labels apart from plain texts, whose keys start with a digit.
        key.push_back('L');
        key += label;
        auto it = cache_.find(key);
        if (it == cache_.end()) {
            PangoLayout* l = make(kBody, std::string(label), 0);
            boldPrefix(l, label.size());
            it = cache_.emplace(std::move(key), l).first;
        }
        // Taken before cached() runs: its insertion may rehash the map and invalidate `it`, while
        // the layout pointer stays good.
        f.label = it->second;
        f.value = cached(kBody, " " + value);
        // A value in a fallback font can have another ascent than its label. With baselines at 10
        // and 12 points, the label is lowered by 2 and the value by 0, so both sit at 12. The
        // height is that ascent plus the larger of the two parts below the baseline.
        const double la = baselineOf(f.label), va = baselineOf(f.value);
        const double ascent = std::max(la, va);
        f.labelDy = ascent - la;
        f.valueDy = ascent - va;
        f.height = ascent + std::max(heightOf(f.label) - la, heightOf(f.value) - va);
        f.labelWidth = widthOf(f.label);
        f.width = f.labelWidth + widthOf(f.value);
        return f;
    }

    // Empties the cache when it has grown large; only between blocks, when no
    // cached layout is in use.
    void trimCache() {
        // Layouts handed out by cached() or cachedField() dangle after this, so a block has to
        // call it before it fetches its first one.
        if (cache_.size() > 4096) clearCache();
    }
    void clearCache() {
        for (auto& [k, l] : cache_) gfx().g_object_unref(l);
        cache_.clear();
        for (auto* l : keep_) gfx().g_object_unref(l);
        keep_.clear();
        // The layout was owned by `keep_` and has just been released.
        footer_ = nullptr;
    }

    // Pango measures in units of 1/PANGO_SCALE point here, because the context's resolution is 72;
    // the division gives page points.
    static double widthOf(PangoLayout* l) {
        int w = 0, h = 0;
        gfx().pango_layout_get_size(l, &w, &h);
        return static_cast<double>(w) / PANGO_SCALE;
    }
    static double heightOf(PangoLayout* l) {
        int w = 0, h = 0;
        gfx().pango_layout_get_size(l, &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }
    // The distance from the layout's top to the baseline of its first line.
    static double baselineOf(PangoLayout* l) { return static_cast<double>(gfx().pango_layout_get_baseline(l)) / PANGO_SCALE; }

    // `x` and `y` give the top left corner of the layout, not its baseline. The text takes the
    // current colour except where an attribute sets another.
    void show(PangoLayout* l, double x, double y) {
        gfx().cairo_move_to(cr_, x, y);
        gfx().pango_cairo_show_layout(cr_, l);
    }

    // Draws `l` at the cursor, flowing over as many pages as it needs. With a
    // `mark`, a thin bar of that colour runs down the left margin beside it.
    void flow(PangoLayout* l, double x, const Rgb* mark = nullptr) {
        const double h = heightOf(l);
        // Capped at the height of a page: a text taller than that asks for a whole page and so
        // starts on a fresh one, unless the cursor is already at the top.
        ensure(std::min(h, kBottom - kTop));
        if (y_ + h <= kBottom) {
            if (mark) drawMark(*mark, y_, y_ + h);
            show(l, x, y_);
            y_ += h;
            return;
        }
        // newPage() draws the footer and changes the colour, so the caller's source is held here
        // and set again after each break. The reference keeps it alive meanwhile.
        cairo_pattern_t* source = gfx().cairo_pattern_reference(gfx().cairo_get_source(cr_));
        PangoLayoutIter* it = gfx().pango_layout_get_iter(l);
        double origin = y_;  // page position of the layout's top
        double end = y_, segment = y_;
        do {
            PangoRectangle logical;
            gfx().pango_layout_iter_get_line_extents(it, nullptr, &logical);
            const double top = static_cast<double>(logical.y) / PANGO_SCALE;
            const double bottom = static_cast<double>(logical.y + logical.height) / PANGO_SCALE;
            // The origin shifts so that the line which did not fit starts at the top. With the
            // origin at 50, a line from 720 to 732 would end at 782, past 779.9. On the new page
            // the origin becomes 50 - 720 = -670, and the line runs from 50 to 62.
            if (origin + bottom > kBottom) {
                // The bar of the finished stretch has to be drawn before the page is closed;
                // afterwards it would land on the next one.
                if (mark) drawMark(*mark, segment, end);
                newPage();
                gfx().cairo_set_source(cr_, source);
                origin = y_ - top;
                segment = y_;
            }
            const double baseline = static_cast<double>(gfx().pango_layout_iter_get_baseline(it)) / PANGO_SCALE;
            // A single line is drawn from its baseline, unlike a whole layout in show(). The
            // logical x carries the offset of a line that does not begin at the left edge, as in
            // right-to-left text.
            gfx().cairo_move_to(cr_, x + static_cast<double>(logical.x) / PANGO_SCALE, origin + baseline);
            gfx().pango_cairo_show_layout_line(cr_, gfx().pango_layout_iter_get_line_readonly(it));
            end = origin + bottom;
        } while (gfx().pango_layout_iter_next_line(it));
        gfx().pango_layout_iter_free(it);
        if (mark) drawMark(*mark, segment, end);
        gfx().cairo_set_source(cr_, source);
        gfx().cairo_pattern_destroy(source);
        y_ = end;
    }

    void drawMark(Rgb c, double top, double bottom) {
        // Empty when a page break comes before the first line, where `segment` and `end` are still
        // equal.
        if (bottom <= top) return;
        // The caller's colour is put back afterwards, so a bar can be drawn between two pieces of
        // text without touching their colour.
        cairo_pattern_t* source = gfx().cairo_pattern_reference(gfx().cairo_get_source(cr_));
        setColor(c);
        gfx().cairo_rectangle(cr_, kLeft, top, 3, bottom - top);
        gfx().cairo_fill(cr_);
        gfx().cairo_set_source(cr_, source);
        gfx().cairo_pattern_destroy(source);
    }

    // A wrapped paragraph at the cursor: `label` in bold grey (may be empty), then `text`.
    void paragraph(Style s, const std::string& label, const std::string& text, double x, double width, Rgb color) {
        // The bold range is counted in bytes from the start, so the label must stand first.
        // Neither string is cleaned here; both have to be printable already.
        PangoLayout* l = make(s, label + text, width);
        if (!label.empty()) boldPrefix(l, label.size());
        setColor(color);
        flow(l, x);
        gfx().g_object_unref(l);
    }

    static PangoAttribute* mutedColor() {
        // Pango takes 16-bit channels: 0.42 becomes 27524.
        auto channel = [](double v) { return static_cast<guint16>(v * 65535); };
        return gfx().pango_attr_foreground_new(channel(kMuted.r), channel(kMuted.g), channel(kMuted.b));
    }

    // Gives the first `bytes` bytes bold weight and the muted colour, replacing attributes set
    // before. The list takes over the attributes, and the layout holds its own reference to the
    // list, so only the list is unreferenced here.
    static void boldPrefix(PangoLayout* l, std::size_t bytes) {
        PangoAttrList* attrs = gfx().pango_attr_list_new();
        PangoAttribute* a = gfx().pango_attr_weight_new(PANGO_WEIGHT_BOLD);
        a->start_index = 0;
        a->end_index = static_cast<guint>(bytes);
        gfx().pango_attr_list_insert(attrs, a);
        PangoAttribute* c = mutedColor();
        c->start_index = 0;
        c->end_index = static_cast<guint>(bytes);
        gfx().pango_attr_list_insert(attrs, c);
        gfx().pango_layout_set_attributes(l, attrs);
        gfx().pango_attr_list_unref(attrs);
    }

    void heading(Style s, const std::string& text, double keepWithNext) {
        PangoLayout* l = make(s, printable(text, false), kWidth);
        const double h = heightOf(l);
        // `keepWithNext` is room for what follows, so a heading does not end up alone at the foot
        // of a page.
        ensure(h + keepWithNext);
        setColor(kText);
        flow(l, kLeft);
        gfx().g_object_unref(l);
        y_ += s == kTitle ? 10 : 6;
    }

    // ---- title and statistics ----

    void titleBlock() {
        heading(kTitle, d_.title, 40);
        paragraph(kBody, "Project: ", printable(d_.projectName, false), kLeft, kWidth, kText);
        y_ += 2;
        paragraph(kBody, "Generated at: ", printable(d_.generatedAt, false), kLeft, kWidth, kText);
        y_ += 4;
        setColor(kRule);
        gfx().cairo_set_line_width(cr_, 0.75);
        gfx().cairo_move_to(cr_, kLeft, y_ + 6);
        gfx().cairo_line_to(cr_, kRight, y_ + 6);
        gfx().cairo_stroke(cr_);
        y_ += 18;
    }

    // Known severities and states first in their natural order, the rest as given.
    static std::vector<Count> ordered(const std::vector<Count>& in, std::initializer_list<std::string_view> order) {
        // Nothing is dropped: given ignored, foo and detected, the result is detected, ignored,
        // foo. The names outside `order` keep their sequence.
        std::vector<Count> out;
        for (auto name : order)
            for (const auto& c : in)
                if (c.name == name) out.push_back(c);
        for (const auto& c : in)
            if (std::find(order.begin(), order.end(), c.name) == order.end()) out.push_back(c);
        return out;
    }

    void statistics() {
        heading(kH2, "Statistics", 30);
        paragraph(kBody, "Total Signals: ", fmt::format("{}", d_.total), kLeft, kWidth, kText);
        y_ += 10;
        barChart("By State", ordered(d_.byState, {"detected", "acknowledged", "deferred", "resolved", "ignored", "archived"}),
                 false);
        barChart("By Severity", ordered(d_.bySeverity, {"high", "medium", "low"}), true);
        barChart("By Domain", d_.byDomain, false);
    }

    // Horizontal bars: the name, a bar scaled to the largest count, the count.
    void barChart(const char* title, const std::vector<Count>& counts, bool bySeverity) {
        if (counts.empty()) return;
        constexpr double kLabelW = 120, kRow = 15, kBarH = 10;
        // Keeps the heading with up to three rows, 45 points; later rows may go to the next page.
        heading(kH3, title, kRow * std::min<double>(counts.size(), 3));
        // Starting at 1 avoids a division by zero when the counts are all zero.
        std::int64_t max = 1;
        for (const auto& c : counts) max = std::max(max, c.count);
        const double barSpace = kWidth - kLabelW - 60;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            trimCache();
            ensure(kRow);
            const auto& c = counts[i];
            PangoLayout* label = make(kBody, printable(orNone(c.name), false), kLabelW - 8);
            gfx().pango_layout_set_ellipsize(label, PANGO_ELLIPSIZE_END);
            gfx().pango_layout_set_height(label, -1);  // one line
            setColor(c.name.empty() ? kMuted : kText);
            show(label, kLeft, y_);
            gfx().g_object_unref(label);
            // The bars share about 315 points, so 3 of a largest count of 12 takes about 79. A
            // small count beside a huge one is raised to 1 point to stay visible, and a count of
            // zero draws no bar.
            const double w = c.count <= 0 ? 0 : std::max(1.0, barSpace * static_cast<double>(c.count) / static_cast<double>(max));
            // Palette colours go by row and repeat after eight, so a missing state shifts the
            // colours of those below it. Severities have fixed colours instead.
            setColor(bySeverity ? severityColor(c.name) : kPalette[i % kPalette.size()]);
            gfx().cairo_rectangle(cr_, kLeft + kLabelW, y_ + (kRow - kBarH) / 2 - 1.5, w, kBarH);
            gfx().cairo_fill(cr_);
            setColor(kText);
            show(cached(kBody, fmt::format("{}", c.count)), kLeft + kLabelW + w + 5, y_);
            y_ += kRow;
        }
        y_ += 10;
    }

    // ---- the writer's statistics ----

    // Horizontal bars of values (pages, scenes), the value printed as `fmtText`.
    void valueBars(const char* title, const std::vector<WriterStats::Bar>& bars, const char* unit, std::size_t limit) {
        if (bars.empty()) return;
        const std::size_t n = std::min(bars.size(), limit);
        constexpr double kLabelW = 150, kRow = 15, kBarH = 10;
        heading(kH3, title, kRow * std::min<double>(static_cast<double>(n), 3));
        // The scale comes from the bars that are drawn; those beyond the limit do not affect it.
        double max = 0;
        for (std::size_t i = 0; i < n; ++i) max = std::max(max, bars[i].value);
        if (max <= 0) max = 1;
        const double barSpace = kWidth - kLabelW - 80;
        for (std::size_t i = 0; i < n; ++i) {
            trimCache();
            ensure(kRow);
            const auto& b = bars[i];
            PangoLayout* label = make(kBody, printable(orNone(b.name), false), kLabelW - 8);
            gfx().pango_layout_set_ellipsize(label, PANGO_ELLIPSIZE_END);
            gfx().pango_layout_set_height(label, -1);
            setColor(kText);
            show(label, kLeft, y_);
            gfx().g_object_unref(label);
            const double w = b.value <= 0 ? 0 : std::max(1.0, barSpace * b.value / max);
            setColor(kPalette[i % kPalette.size()]);
            gfx().cairo_rectangle(cr_, kLeft + kLabelW, y_ + (kRow - kBarH) / 2 - 1.5, w, kBarH);
            gfx().cairo_fill(cr_);
            setColor(kText);
            // Whole values lose their decimals: 12 prints as "12 scenes", while 2.5 prints as
            // "2.50 pages".
            const std::string value = b.value == std::floor(b.value) ? fmt::format("{:.0f} {}", b.value, unit)
                                                                      : fmt::format("{:.2f} {}", b.value, unit);
            show(cached(kBody, value), kLeft + kLabelW + w + 5, y_);
            y_ += kRow;
        }
        // With 20 bars and a limit of 15 the line reads "and 5 more".
        if (bars.size() > n) {
            setColor(kMuted);
            show(cached(kSmall, fmt::format("and {} more", bars.size() - n)), kLeft, y_);
            y_ += 12;
        }
        y_ += 10;
    }

    // Vertical bars per scene in story order: the scene's pages coloured by
    // time of day, and beside it the balance of dialogue and action lines.
    void sceneBars(const char* title, bool balance) {
        const auto& scenes = d_.writer.scenes;
        if (scenes.empty()) return;
        constexpr double kChartH = 70;
        heading(kH3, title, kChartH + 30);
        ensure(kChartH + 24);
        const double base = y_ + kChartH;
        // The scenes share the full width on one row, however many there are. 100 scenes get about
        // 4.95 points each and bars of 3.96. With 5000 the pitch falls below 0.1, and the bars
        // stay at 0.2 and overlap rather than fade away.
        const double pitch = kWidth / static_cast<double>(scenes.size());
        const double barW = std::max(pitch * 0.8, 0.2);
        double max = 0;
        for (const auto& sc : scenes) max = std::max(max, balance ? 1.0 : sc.pages);
        // Guards the division below when no scene has a length.
        if (max <= 0) max = 1;
        static constexpr Rgb kDay{0.93, 0.66, 0.20}, kNight{0.16, 0.22, 0.45}, kOther{0.60, 0.60, 0.60},
            kDialogue{0.16, 0.40, 0.65}, kAction{0.80, 0.45, 0.25};
        for (std::size_t i = 0; i < scenes.size(); ++i) {
            const auto& sc = scenes[i];
            const double x = kLeft + pitch * static_cast<double>(i);
            if (balance) {
                const int lines = sc.dialogueLines + sc.actionLines;
                // A scene without lines has no balance to show. It leaves a gap at its place, and
                // the division below is avoided.
                if (lines == 0) continue;
                // The multiplication by a double comes first, so the integer counts do not divide
                // as integers. 30 dialogue lines of 40 give 52.5 of the 70 points, and the action
                // part fills the 17.5 above, so a balance bar has the full height.
                const double dh = kChartH * sc.dialogueLines / lines;
                setColor(kDialogue);
                gfx().cairo_rectangle(cr_, x, base - dh, barW, dh);
                gfx().cairo_fill(cr_);
                setColor(kAction);
                gfx().cairo_rectangle(cr_, x, base - kChartH, barW, kChartH - dh);
                gfx().cairo_fill(cr_);
            } else {
                const double h = kChartH * sc.pages / max;
                setColor(sc.dayNight == "day" ? kDay : sc.dayNight == "night" ? kNight : kOther);
                gfx().cairo_rectangle(cr_, x, base - h, barW, h);
                gfx().cairo_fill(cr_);
            }
        }
        setColor(kAxis);
        gfx().cairo_set_line_width(cr_, 0.75);
        gfx().cairo_move_to(cr_, kLeft, base);
        gfx().cairo_line_to(cr_, kLeft + kWidth, base);
        gfx().cairo_stroke(cr_);
        setColor(kMuted);
        const std::string legend = balance ? "blue: dialogue lines, orange: action lines (share of each scene)"
                                           : fmt::format("pages per scene, tallest {:.2f}; amber: day, navy: night, grey: other", max);
        show(cached(kSmall, legend), kLeft, base + 3);
        y_ = base + 20;
    }

    void writerStatistics() {
        const WriterStats& w = d_.writer;
        if (!w.present) return;
        heading(kH2, "Writer statistics", 60);
        paragraph(kBody, "Pages: ",
                  fmt::format("{} (standard layout, Courier 12, 55 lines a page; {:.1f} counted by lines)", w.pageCount,
                              w.pages),
                  kLeft, kWidth, kText);
        // Rounded to whole seconds once, before the split, so that a part cannot read 60. 95.5
        // minutes are 5730 seconds, printed as 1:35:30.
        const long long secs = std::llround(w.runningMinutes * 60);
        paragraph(kBody, "Running time: ",
                  fmt::format("about {}:{:02}:{:02} (a page a minute)", secs / 3600, secs / 60 % 60, secs % 60), kLeft,
                  kWidth, kText);
        y_ += 8;
        sceneBars("Scene lengths in story order", false);
        sceneBars("Dialogue and action by scene", true);
        valueBars("Pages of dialogue by character", w.characters, "pages", 15);
        valueBars("Interior and exterior", w.places, "pages", 4);
        valueBars("Locations by pages", w.locations, "pages", 12);
        valueBars("Who speaks with whom", w.pairs, "scenes", 12);
    }

    // ---- signals per scene ----

    // Groups of the signal list: the scenes in story order (only those with
    // signals), then the signals not tied to a scene.
    void buildGroups() {
        // The keys are views of the ids in `d_.scenes`, and the groups point into `d_.signals`;
        // both hold as long as the report data does not change. For a repeated id the first scene
        // keeps the signals.
        std::unordered_map<std::string_view, std::size_t> pos;
        pos.reserve(d_.scenes.size());
        for (std::size_t i = 0; i < d_.scenes.size(); ++i) pos.emplace(d_.scenes[i].id, i);
        // One group per scene, empty ones included, so an index into `perScene_` is also an index
        // into `d_.scenes`.
        perScene_.assign(d_.scenes.size(), {});
        for (const auto& s : d_.signals) {
            // A signal without a scene, or with one that the list lacks, goes to the loose ones,
            // so none is lost.
            auto it = s.scene.empty() ? pos.end() : pos.find(s.scene);
            if (it == pos.end()) {
                loose_.push_back(&s);
            } else {
                perScene_[it->second].push_back(&s);
            }
        }
    }

    // The rank is the index into the severity names of the stacked bars in sceneChart(); 3 gathers
    // whatever is not one of the three.
    static int severityRank(std::string_view s) { return s == "high" ? 0 : s == "medium" ? 1 : s == "low" ? 2 : 3; }

    void sceneChart() {
        // Called before the early return below, because signalList() needs the loose signals even
        // when there are no scenes.
        buildGroups();
        const std::size_t n = d_.scenes.size();
        heading(kH3, "Signals per Scene", 80);
        if (n == 0) {
            paragraph(kBody, "", "The story has no scenes.", kLeft, kWidth, kMuted);
            y_ += 10;
            return;
        }
        // Bars stacked by severity, in story order, a row of at most kPerRow scenes.
        constexpr std::size_t kPerRow = 200;
        constexpr double kChartH = 48, kRowH = kChartH + 24;
        std::size_t max = 1;
        // One maximum for all the rows, so bar heights can be compared between them.
        for (const auto& g : perScene_) max = std::max(max, g.size());
        const std::size_t perRow = std::min(n, kPerRow);
        // The cap keeps a short story from getting huge bars: 5 scenes take 24 points each instead
        // of 99. A full row of 200 has a pitch of about 2.5, too narrow for gaps, so its bars
        // touch.
        const double pitch = std::min(kWidth / static_cast<double>(perRow), 24.0);
        const double barW = pitch > 3 ? pitch * 0.8 : pitch;

        PangoLayout* legend = make(kSmall,
                                   fmt::format("{} scenes in story order; bar height: signals of the scene (largest: {}), "
                                               "coloured by severity.",
                                               n, max),
                                   kWidth);
        setColor(kMuted);
        flow(legend, kLeft);
        gfx().g_object_unref(legend);
        y_ += 4;
        legendChips();

        // 450 scenes give rows of 200, 200 and 50. The pitch is the same in each, so the last row
        // is simply shorter.
        for (std::size_t first = 0; first < n; first += kPerRow) {
            trimCache();
            ensure(kRowH);
            const std::size_t last = std::min(n, first + kPerRow);
            const double base = y_ + kChartH;
            setColor(kRule);
            gfx().cairo_set_line_width(cr_, 0.5);
            gfx().cairo_move_to(cr_, kLeft, y_);
            gfx().cairo_line_to(cr_, kLeft + pitch * static_cast<double>(last - first), y_);
            gfx().cairo_stroke(cr_);
            for (std::size_t i = first; i < last; ++i) {
                const auto& sigs = perScene_[i];
                if (sigs.empty()) continue;
                std::array<std::size_t, 4> bySev{};
                for (const auto* s : sigs) ++bySev[static_cast<std::size_t>(severityRank(s->severity))];
                // The parts are stacked upwards from the axis, high severity at the bottom. With a
                // maximum of 6, two high signals take 16 points and one low signal 8 more on top.
                double top = base;
                const double x = kLeft + pitch * static_cast<double>(i - first);
                static constexpr std::array<std::string_view, 4> kNames = {"high", "medium", "low", ""};
                for (std::size_t k = 0; k < 4; ++k) {
                    if (!bySev[k]) continue;
                    const double h = kChartH * static_cast<double>(bySev[k]) / static_cast<double>(max);
                    setColor(severityColor(kNames[k]));
                    gfx().cairo_rectangle(cr_, x, top - h, barW, h);
                    gfx().cairo_fill(cr_);
                    top -= h;
                }
            }
            setColor(kAxis);
            gfx().cairo_set_line_width(cr_, 0.75);
            gfx().cairo_move_to(cr_, kLeft, base);
            gfx().cairo_line_to(cr_, kLeft + pitch * static_cast<double>(last - first), base);
            gfx().cairo_stroke(cr_);
            setColor(kMuted);
            show(cached(kSmall, fmt::format("{}", first + 1)), kLeft, base + 2);
            PangoLayout* end = cached(kSmall, fmt::format("{}", last));
            // Sits at the right end of the row, but at least 20 points from the left edge, so that
            // in a very short row it does not run into the first number.
            show(end, std::max(kLeft + 20, kLeft + pitch * static_cast<double>(last - first) - widthOf(end)), base + 2);
            y_ += kRowH;
        }
        densest();
        if (!loose_.empty()) {
            paragraph(kBody, "", fmt::format("Signals not tied to a scene: {}", loose_.size()), kLeft, kWidth, kText);
            y_ += 6;
        }
        y_ += 8;
    }

    void legendChips() {
        double x = kLeft;
        static constexpr std::array<std::string_view, 4> kNames = {"high", "medium", "low", "other"};
        for (auto name : kNames) {
            // "other" is not a known severity and so gets the fallback grey, the colour of the
            // fourth part of the bars.
            setColor(severityColor(name));
            gfx().cairo_rectangle(cr_, x, y_ + 2, 8, 6);
            gfx().cairo_fill(cr_);
            PangoLayout* l = cached(kSmall, std::string(name));
            setColor(kMuted);
            show(l, x + 11, y_);
            x += 11 + widthOf(l) + 12;
        }
        y_ += 16;
    }

    // The scenes with the most signals, densest first (ties in story order).
    void densest() {
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < perScene_.size(); ++i)
            if (!perScene_[i].empty()) idx.push_back(i);
        if (idx.empty()) return;
        const std::size_t k = std::min<std::size_t>(idx.size(), 10);
        // Only the first ten need sorting. The sort is not stable, so the comparison by index is
        // what keeps ties in story order.
        std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                          [&](std::size_t a, std::size_t b) {
                              if (perScene_[a].size() != perScene_[b].size()) return perScene_[a].size() > perScene_[b].size();
                              return a < b;
                          });
        heading(kBold, "Densest scenes", 14 * 3);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = idx[j];
            const auto& sc = d_.scenes[i];
            // The number is the place in the story counted from 1, the same as under the chart and
            // in the signal list. Without a title the id stands in, and it is then not repeated in
            // brackets.
            std::string text = fmt::format("Scene {}: {}", i + 1, sc.title.empty() ? sc.id : sc.title);
            if (!sc.title.empty()) text += " (" + sc.id + ")";
            text += fmt::format(" — {} signal{}", perScene_[i].size(), perScene_[i].size() == 1 ? "" : "s");
            paragraph(kBody, "", printable(text, false), kLeft + 8, kWidth - 8, kText);
            y_ += 1;
        }
        y_ += 8;
    }

    // ---- the signal list ----

    void signalList() {
        heading(kH2, "Signals", 130);
        if (d_.signals.empty()) {
            paragraph(kBody, "", "No signals found.", kLeft, kWidth, kText);
            return;
        }
        // Must come before the first signal is drawn, since messageLayout() counts the uses down
        // from here.
        countMessages();
        for (std::size_t i = 0; i < perScene_.size(); ++i) {
            if (perScene_[i].empty()) continue;
            const auto& sc = d_.scenes[i];
            const std::size_t count = perScene_[i].size();
            group(fmt::format("Scene {}: {}", i + 1, sc.title.empty() ? sc.id : sc.title),
                  fmt::format("{} · {} signal{}", sc.id, count, count == 1 ? "" : "s"), perScene_[i]);
        }
        if (!loose_.empty())
            group("Not tied to a scene", fmt::format("{} signal{}", loose_.size(), loose_.size() == 1 ? "" : "s"), loose_);
    }

    // Signals no longer detected, after all the others and outside their counts.
    void noLongerDetectedList() {
        if (d_.noLongerDetected.empty()) return;
        y_ += 10;
        heading(kH2, "No Longer Detected", 130);
        paragraph(kBody, "",
                  fmt::format("{} signal{} kept until resolved or archived; not counted in the statistics and charts above.",
                              d_.noLongerDetected.size(), d_.noLongerDetected.size() == 1 ? "" : "s"),
                  kLeft, kWidth, kMuted);
        y_ += 8;
        // These messages were not counted by countMessages(). By now the counted ones are used up,
        // so each message here is shaped for its own block.
        for (const auto& s : d_.noLongerDetected) signalBlock(s);
    }

    // A group's heading: the title, and below it the subline in small grey, as
    // one layout on a band.
    void group(const std::string& title, const std::string& subline, const std::vector<const Signal*>& sigs) {
        // No cached layout is held at this point, so the cache may be emptied.
        trimCache();
        const std::string t = printable(title, false);
        PangoLayout* l = make(kH3, t + "\n" + printable(subline, false), kWidth - 12);
        {
            PangoAttrList* attrs = gfx().pango_attr_list_new();
            PangoAttribute* font = gfx().pango_attr_font_desc_new(fonts_[kSmall]);
            // Skips the title and the line break. This holds because printable() turned line
            // breaks inside the title into spaces, so the one added here is the first.
            font->start_index = static_cast<guint>(t.size() + 1);
            font->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
            gfx().pango_attr_list_insert(attrs, font);
            PangoAttribute* c = mutedColor();
            c->start_index = static_cast<guint>(t.size() + 1);
            c->end_index = PANGO_ATTR_INDEX_TO_TEXT_END;
            gfx().pango_attr_list_insert(attrs, c);
            gfx().pango_layout_set_attributes(l, attrs);
            gfx().pango_attr_list_unref(attrs);
        }
        const double h = heightOf(l) + 8;
        ensure(h + 60);  // keep the heading with its first signal
        // The band goes under the text and so is painted first. It is left out when the heading is
        // taller than the rest of the page and will flow on, as a single rectangle could not
        // follow it.
        if (h <= kBottom - y_) {
            setColor(kBand);
            gfx().cairo_rectangle(cr_, kLeft, y_, kWidth, h);
            gfx().cairo_fill(cr_);
        }
        y_ += 4;
        setColor(kText);
        flow(l, kLeft + 6);
        y_ += 4 + 8;
        gfx().g_object_unref(l);
        for (const auto* s : sigs) signalBlock(*s);
        y_ += 6;
    }

    // ---- messages that repeat ----

    // Rules word many findings alike, so a message often comes back in other
    // scenes: such messages are shaped once and their layouts kept until their
    // last use (up to kMaxKeptMessages layouts at a time).
    static constexpr std::size_t kMaxKeptMessages = 2048;
    // An entry exists while a repeated message still has uses ahead. `layout` stays null until the
    // first use, or while there is no room to keep one.
    struct KeptMessage {
        PangoLayout* layout = nullptr;  // owned
        std::size_t usesLeft = 0;
    };

    // Serves both as the text that is drawn and as the key in `messages_`, so messages that look
    // alike once cleaned share one layout.
    static std::string messageText(const Signal& s) { return "Message: " + printable(s.message, true); }

    void countMessages() {
        for (const auto& s : d_.signals) ++messages_[messageText(s)].usesLeft;
        // A message that occurs once gains nothing from being kept.
        std::erase_if(messages_, [](const auto& kv) { return kv.second.usesLeft < 2; });
    }

    PangoLayout* newMessage(const std::string& text, double width) {
        PangoLayout* l = make(kBody, text, width);
        boldPrefix(l, 8);  // "Message:"
        return l;
    }

    // The "Message: ..." paragraph of `s`; `owned` tells whether the caller
    // unrefs it (a message used once, or the last use of a kept one).
    PangoLayout* messageLayout(const Signal& s, double width, bool& owned) {
        // The key holds no width, so a kept layout is right only if the callers pass the same
        // width; signalBlock() does. For three uses, the first shapes and keeps the layout, the
        // second borrows it, and the third gets it as owner while the entry is erased.
        std::string text = messageText(s);
        owned = true;
        auto it = messages_.find(text);
        if (it == messages_.end()) return newMessage(text, width);
        KeptMessage& k = it->second;
        PangoLayout* l = k.layout;
        if (!l && keptMessages_ < kMaxKeptMessages) {
            l = k.layout = newMessage(text, width);
            ++keptMessages_;
        }
        if (!l) l = newMessage(text, width);  // no room to keep it: shaped for this use only
        else owned = false;
        if (--k.usesLeft == 0) {
            if (k.layout) {
                // The caller takes over the layout, which frees a place for another message. `l`
                // is a copy of the pointer and so outlasts the entry erased below.
                --keptMessages_;
                owned = true;
            }
            messages_.erase(it);
        }
        return l;
    }

    // ---- one signal ----

    // One piece of a signal block: a line of fields, or a wrapped paragraph
    // that may flow over pages.
    struct Cell {
        Field field;
        double x;
    };
    // Holds either cells or a paragraph. `height` includes 1 point of spacing, while a paragraph
    // moves the cursor by its bare height.
    struct Row {
        std::vector<Cell> cells;
        PangoLayout* paragraph = nullptr;
        bool owned = true;       // whether the block unrefs the paragraph
        bool labelled = false;   // the paragraph starts with a grey label
        double height = 0;
    };

    // Builds and measures the rows first and draws afterwards, because the choice between keeping
    // the block whole and letting it flow needs its full height.
    void signalBlock(const Signal& s) {
        trimCache();
        constexpr double kIndent = 10, kGap = 12;
        const double x0 = kLeft + kIndent, width = kWidth - kIndent;
        std::vector<Row> rows;
        rows.reserve(5);

        // The heading line, then fields in the Markdown report's order.
        Row head;
        head.paragraph = make(kBold, printable(fmt::format("Signal {}: {}", s.number, s.signalId), false), width);
        head.height = heightOf(head.paragraph) + 1;
        rows.push_back(std::move(head));

        auto cellRow = [&](std::initializer_list<std::pair<const char*, std::string>> fields) {
            Row row;
            double x = 0;
            for (const auto& [label, rawValue] : fields) {
                std::string value = printable(rawValue, false);
                Field f{};
                // Long values rarely repeat on one line and would fill the cache, so they are not
                // shaped as a cell at all; the width + 1 below sends them to the paragraph branch.
                const bool shortValue = value.size() <= 120;
                if (shortValue) f = cachedField(label, value);
                const double w = shortValue ? f.width : width + 1;
                if (w > width) {  // too long for a cell: a paragraph of its own
                    // The cells gathered so far go out first, which keeps the fields in order. The
                    // row is then reset, since it has been moved from.
                    if (!row.cells.empty()) rows.push_back(std::move(row));
                    row = Row{};
                    x = 0;
                    Row p;
                    p.paragraph = make(kBody, std::string(label) + " " + value, width);
                    boldPrefix(p.paragraph, std::strlen(label));
                    p.labelled = true;
                    p.height = heightOf(p.paragraph) + 1;
                    rows.push_back(std::move(p));
                    continue;
                }
                // With about 485 points to fill, fields of 200 and 180 start at 0 and 212. A third
                // one of 150 would start at 404 and end at 554, so it opens a new row. A field at
                // x 0 is placed without this test.
                if (x > 0 && x + w > width) {
                    rows.push_back(std::move(row));
                    row = Row{};
                    x = 0;
                }
                row.cells.push_back({f, x});
                row.height = std::max(row.height, f.height + 1);
                x += w + kGap;
            }
            if (!row.cells.empty()) rows.push_back(std::move(row));
        };
        cellRow({{"State:", s.state}, {"Severity:", s.severity}, {"Domain:", s.domain}});
        {
            Row m;
            m.paragraph = messageLayout(s, width, m.owned);
            m.labelled = true;
            m.height = heightOf(m.paragraph) + 1;
            rows.push_back(std::move(m));
        }
        if (!s.noLongerDetected.empty()) cellRow({{"No longer detected:", s.noLongerDetected}});
        if (s.scopeKind.empty())
            cellRow({{"First Seen:", s.firstSeen}, {"Last Event:", s.lastEvent},
                     {"Event Count:", fmt::format("{}", s.eventCount)}});
        else
            cellRow({{"First Seen:", s.firstSeen}, {"Last Event:", s.lastEvent},
                     {"Event Count:", fmt::format("{}", s.eventCount)}, {"Scope:", s.scopeKind}});

        double total = 0, advance = 0;  // advance: paragraphs move the cursor by their own height
        for (const auto& r : rows) {
            total += r.height;
            advance += r.paragraph ? heightOf(r.paragraph) : r.height;
        }
        // Reserves `total`, which is at least `advance`. A block that fits on a page therefore
        // passes the test below, and only a taller one is left to flow.
        ensure(std::min(total, kBottom - kTop));
        const Rgb chip = severityColor(s.severity);
        if (y_ + advance <= kBottom)
            drawBlock(rows, x0, chip);
        else
            flowBlock(rows, x0, chip);
        // Field layouts belong to the cache and a borrowed message to `messages_`; only the
        // paragraphs made for this block, or handed over to it, are released.
        for (auto& r : rows)
            if (r.paragraph && r.owned) gfx().g_object_unref(r.paragraph);
        y_ += 9;
    }

    // A block that fits below the cursor. Drawn in passes of one colour each
    // (the severity bar, the grey labels, then the texts) rather than row by
    // row: the PDF then holds a few text objects per signal instead of one per
    // label and value, which is most of what writing the page costs.
    void drawBlock(const std::vector<Row>& rows, double x0, Rgb chip) {
        const double top = y_;
        std::vector<double> tops;
        tops.reserve(rows.size());
        double y = top;
        for (const auto& r : rows) {
            tops.push_back(y);
            y += r.paragraph ? heightOf(r.paragraph) : r.height;
        }
        // The bar is drawn over the whole height in one piece, which is possible because the block
        // does not cross a page.
        drawMark(chip, top, y);
        // No colour is set for the labels: their grey comes from the attributes that boldPrefix()
        // put on them.
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (const auto& c : rows[i].cells) show(c.field.label, x0 + c.x, tops[i] + c.field.labelDy);
        setColor(kText);
        for (std::size_t i = 0; i < rows.size(); ++i)  // paragraphs that open with a grey label first
            if (rows[i].paragraph && rows[i].labelled) show(rows[i].paragraph, x0, tops[i]);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].paragraph && !rows[i].labelled) show(rows[i].paragraph, x0, tops[i]);
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (const auto& c : rows[i].cells)
                show(c.field.value, x0 + c.x + c.field.labelWidth, tops[i] + c.field.valueDy);
        y_ = y;
    }

    // A block that does not fit: row by row, flowing over pages.
    void flowBlock(const std::vector<Row>& rows, double x0, Rgb chip) {
        for (const auto& r : rows) {
            if (r.paragraph) {
                // Set for each paragraph, because a page break in an earlier row may have left the
                // footer's grey. flow() carries it across its own breaks.
                setColor(kText);
                flow(r.paragraph, x0, &chip);
                continue;
            }
            // A line of fields is not split but moves as a whole, and the bar is then drawn on the
            // page where the row ends up.
            if (y_ + r.height > kBottom) newPage();
            drawMark(chip, y_, y_ + r.height);
            for (const auto& c : r.cells) {
                show(c.field.label, x0 + c.x, y_ + c.field.labelDy);
                setColor(kText);
                show(c.field.value, x0 + c.x + c.field.labelWidth, y_ + c.field.valueDy);
            }
            y_ += r.height;
        }
    }

    const ReportData& d_;
    const Sink& sink_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoContext* ctx_ = nullptr;
    std::array<PangoFontDescription*, kStyleCount> fonts_{};
    // Owns a reference to each layout in it. The keys are the style digit and the text, or the
    // letter L and the label.
    std::unordered_map<std::string, PangoLayout*> cache_;
    // Layouts without a key that are released together with the cache; the footer is the one put
    // here.
    std::vector<PangoLayout*> keep_;
    std::unordered_map<std::string, KeptMessage> messages_;  // repeated messages by text
    std::size_t keptMessages_ = 0;                           // layouts held in messages_
    PangoLayout* footer_ = nullptr;
    // Signals by scene, with the same indexes as `d_.scenes`; filled by buildGroups().
    std::vector<std::vector<const Signal*>> perScene_;
    std::vector<const Signal*> loose_;
    // Where the next block starts, in points from the top of the page.
    double y_ = kTop;
    int page_ = 1;
};

}  // namespace

core::Status CheckFonts() {
    // Fonts do not go away while the process runs: once found, the check holds
    // (WritePdf checks again, and fontconfig's start is not paid twice).
    static std::atomic<bool> found{false};
    // Relaxed order is enough, as the flag guards no other data; threads that arrive together at
    // worst repeat the check. A failure is not remembered here, so fonts installed later can still
    // be found.
    if (found.load(std::memory_order_relaxed)) return {};
    if (const auto& lib = graphicsLibraries(); !lib) return core::fail("no usable font: " + lib.error().message());
    PangoFontMap* map = gfx().pango_cairo_font_map_get_default();  // owned by pango
    if (!map) return core::fail("no usable font: no font map");
    PangoFontFamily** families = nullptr;
    int n = 0;
    gfx().pango_font_map_list_families(map, &families, &n);
    // The caller owns the array but not the families in it. Just their number matters, so the
    // array can go at once; freeing null is allowed when the list is empty.
    gfx().g_free(families);
    constexpr std::string_view kHint = " (install a font package such as fonts-dejavu-core)";
    if (n == 0) return core::fail(fmt::format("no usable font: fontconfig lists no fonts{}", kHint));
    PangoContext* ctx = gfx().pango_font_map_create_context(map);
    PangoFontDescription* desc = gfx().pango_font_description_from_string(kStyleFonts[kBody]);
    // A list of families does not prove that one can be loaded, so the body font is tried for
    // real. Description and context are released before the result is tested, so the error path
    // has nothing left to free.
    PangoFont* font = gfx().pango_font_map_load_font(map, ctx, desc);
    gfx().pango_font_description_free(desc);
    gfx().g_object_unref(ctx);
    if (!font) return core::fail(fmt::format("no usable font: fontconfig finds no font for \"{}\"{}", kFamily, kHint));
    gfx().g_object_unref(font);
    found.store(true, std::memory_order_relaxed);
    return {};
}

core::Status WritePdf(const ReportData& data, const Sink& sink) {
    // Also loads the libraries, without which the renderer must not call gfx().
    if (auto ok = CheckFonts(); !ok) return ok;
    Renderer r(data, sink);
    // Output reaches the sink while the document is being made, so after an error the sink may
    // already have received part of it.
    return r.run();
}

}  // namespace report
