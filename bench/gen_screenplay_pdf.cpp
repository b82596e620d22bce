// Lays a Fountain screenplay out on US letter pages in the standard layout and
// writes it as a PDF, as a reference for the page counts of `zarno-tools
// stats` (count its pages with pdfinfo).
//
//   gen_screenplay_pdf <script.fountain> <out.pdf>
//
// Independent of the statistics' own counting: the script is read with the
// Fountain reader (not the story), every element is set by pango in a
// Courier-metric font (Liberation Mono, 12 pt, 12 pt lines) at its usual
// indent and width in points (headings and action 6", cues at 3.7",
// parentheticals 3.1"-5.6", dialogue and lyrics 2.5"-6", transitions flush
// right), and the lines pango wraps are what fill the pages: 55 lines between
// a 1" top margin and the foot, a blank line between elements, no heading
// alone at a page's foot, "(MORE)" and the cue again when a speech breaks,
// and a forced page break where the script has "===".
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fountain/document.h"

namespace {

constexpr double kInch = 72, kLine = 12;
constexpr int kLinesPerPage = 55;

struct Layouter {
    cairo_t* cr;
    PangoFontDescription* font;
    int line = 0, pages = 1;

    PangoContext* ctx = nullptr;
    PangoLayout* layout(const std::string& text, double widthIn) {
        if (!ctx) {
            // Points are points: pango's own default is 96 per inch.
            ctx = pango_cairo_create_context(cr);
            pango_cairo_context_set_resolution(ctx, 72);
        }
        PangoLayout* l = pango_layout_new(ctx);
        pango_layout_set_font_description(l, font);
        pango_layout_set_width(l, static_cast<int>(widthIn * kInch * PANGO_SCALE));
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_text(l, text.c_str(), -1);
        return l;
    }
    void newPage() {
        cairo_show_page(cr);
        ++pages;
        line = 0;
    }
    void draw(PangoLayout* l, double xIn, int from, int count) {
        for (int i = 0; i < count; ++i) {
            PangoLayoutLine* ln = pango_layout_get_line_readonly(l, from + i);
            cairo_move_to(cr, xIn * kInch, kInch + (line + i + 1) * kLine - 2);
            pango_cairo_show_layout_line(cr, ln);
        }
        line += count;
    }
    // An element: blank line before it, its wrapped lines.
    void put(const std::string& text, double xIn, double widthIn, bool keepWithNext, bool speech, bool blank = true,
             const std::string& cue = "") {
        PangoLayout* l = layout(text, widthIn);
        int n = pango_layout_get_line_count(l);
        if (line > 0 && blank) {
            if (line + 1 >= kLinesPerPage) newPage();
            else ++line;
        }
        if (keepWithNext && line + n + 1 > kLinesPerPage) newPage();
        int from = 0;
        while (n > 0) {
            const int room = kLinesPerPage - line;
            if (n <= room) {
                draw(l, xIn, from, n);
                break;
            }
            const int here = speech ? std::max(room - 1, 0) : room;
            draw(l, xIn, from, here);
            if (speech) {
                PangoLayout* more = layout("(MORE)", 2);
                draw(more, 3.7, 0, 1);
                g_object_unref(more);
            }
            from += here;
            n -= here;
            newPage();
            if (speech) {
                PangoLayout* again = layout(cue + " (CONT'D)", 3.8);
                draw(again, 3.7, 0, 1);
                g_object_unref(again);
            }
        }
        g_object_unref(l);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_screenplay_pdf <script.fountain> <out.pdf>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = fountain::ParseDocument(ss.str());
    if (!doc) {
        std::fprintf(stderr, "%s\n", doc.error().message().c_str());
        return 1;
    }
    cairo_surface_t* surface = cairo_pdf_surface_create(argv[2], 8.5 * kInch, 11 * kInch);
    cairo_t* cr = cairo_create(surface);
    PangoFontDescription* font = pango_font_description_from_string("Liberation Mono 12");
    Layouter L{cr, font};
    using K = fountain::Kind;
    std::string cue;
    K previous = K::Action;
    for (const auto& e : doc->elements) {
        switch (e.kind) {
            case K::SceneHeading: L.put(e.text, 1.5, 6.0, true, false); break;
            case K::Action: L.put(e.text, 1.5, 6.0, false, false); break;
            case K::Character: {
                cue = e.name;
                std::string text = e.name;
                for (const auto& x : e.extensions) text += " (" + x + ")";
                L.put(text, 3.7, 3.8, true, false);
                break;
            }
            case K::Parenthetical: L.put(e.text, 3.1, 2.5, false, true, false, cue); break;
            case K::Dialogue:
            case K::Lyrics: {
                const bool inSpeech = previous == K::Character || previous == K::Parenthetical ||
                                      previous == K::Dialogue || previous == K::Lyrics;
                L.put(e.text, 2.5, 3.5, false, inSpeech, !inSpeech, cue);
                break;
            }
            case K::Transition: L.put(e.text, 6.0, 1.5, false, false); break;
            case K::Centered: L.put(e.text, 1.5, 6.0, false, false); break;
            case K::PageBreak:
                if (L.line > 0) L.newPage();
                break;
            case K::Section:
            case K::Synopsis: break;  // not printed
        }
        if (e.kind != K::Section && e.kind != K::Synopsis) previous = e.kind;
    }
    cairo_show_page(cr);
    pango_font_description_free(font);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    std::printf("%d pages, %d lines on the last\n", L.line > 0 ? L.pages : L.pages - 1, L.line);
    return 0;
}
