/*
 * Turns a file name into a picture format and SVG text into the bytes to be written, and supplies
 * helpers that build that text. pictureFormat should be asked first, since it refuses PNG in a
 * build without the libraries; pictureBytes then either returns the SVG unchanged or hands it to
 * renderPng. That function parses the SVG with librsvg, draws it on a cairo surface and collects
 * the encoded PNG in a string.
 */
#include "picture.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "io.h"

#ifdef QUILLON_HAVE_PNG
#include <cairo.h>
#include <librsvg/rsvg.h>
#endif

namespace quillon {

namespace {

// ext must be lower case, as only the path's letters are folded. A path that is nothing but the
// extension, such as .svg, is refused by the size test.
bool endsWith(const std::string& path, const char* ext) {
    const std::string_view e(ext);
    if (path.size() <= e.size()) return false;
    for (size_t i = 0; i < e.size(); ++i) {
        char c = path[path.size() - e.size() + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != e[i]) return false;
    }
    return true;
}

#ifdef QUILLON_HAVE_PNG
struct GObjectFree {
    void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceFree {
    void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
};
struct CairoFree {
    void operator()(cairo_t* p) const { cairo_destroy(p); }
};

// cairo calls this with successive pieces of the PNG; closure is the string that renderPng passes,
// so appending builds the file in order.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string renderPng(const std::string& svg) {
    constexpr double kScale = 2;
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectFree> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle) {
        // The message belongs to the GError, so it is copied before g_error_free and before fail
        // uses it.
        const std::string what = error ? error->message : "unknown fault";
        if (error) g_error_free(error);
        fail("cannot render the picture as PNG: librsvg cannot read its SVG: %s", what.c_str());
    }
    double width = 0, height = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &width, &height) || width <= 0 || height <= 0)
        fail("cannot render the picture as PNG: its SVG has no size in pixels");
    // Adding 0.5 rounds to the nearest pixel: a width of 100.3 gives 200.6 and so 201.
    std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width * kScale + 0.5), int(height * kScale + 0.5)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        fail("cannot render the picture as PNG: %s", cairo_status_to_string(cairo_surface_status(surface.get())));
    // Declared after surface, so that the context is destroyed before the surface it draws on.
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
    const RsvgRectangle viewport{0, 0, width * kScale, height * kScale};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
        const std::string what = error ? error->message : "unknown fault";
        if (error) g_error_free(error);
        fail("cannot render the picture as PNG: %s", what.c_str());
    }
    std::string png;
    const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), appendPng, &png);
    if (written != CAIRO_STATUS_SUCCESS)
        fail("cannot render the picture as PNG: %s", cairo_status_to_string(written));
    return png;
}
#endif

}  // namespace

bool canRenderPng() {
#ifdef QUILLON_HAVE_PNG
    return true;
#else
    return false;
#endif
}

bool pictureFormat(const std::string& path, PictureFormat& format, std::string& why) {
    if (endsWith(path, ".svg")) {
        format = PictureFormat::svg;
        return true;
    }
    if (endsWith(path, ".png")) {
        if (!canRenderPng()) {
            why = "PNG needs librsvg and cairo, which this build lacks (build with librsvg2-dev and libcairo2-dev "
                  "installed), so name an .svg file";
            return false;
        }
        format = PictureFormat::png;
        return true;
    }
    why = "the name must end in .svg or .png, the formats a picture is written in";
    return false;
}

std::string pictureBytes(const std::string& svg, PictureFormat format) {
    if (format == PictureFormat::svg) return svg;
#ifdef QUILLON_HAVE_PNG
    return renderPng(svg);
#else
    fail("PNG needs librsvg and cairo, which this build lacks");
#endif
}

void svgAdd(std::string& s, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // n leaves out the closing null, so 1023 characters still fit and 1024 need the second pass.
    if (size_t(n) < sizeof buf) {
        s.append(buf, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    // The first vsnprintf used up ap, so the arguments have to be started again.
    va_start(ap, fmt);
    vsnprintf(&big[0], big.size(), fmt, ap);
    va_end(ap);
    big.resize(size_t(n));
    s += big;
}

// Works through the input once, so the ampersands it writes are not escaped again. An apostrophe
// passes unchanged, so an attribute holding the result needs double quotes.
std::string svgEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// For example, "run 1" at size 10 is 3 x 0.63 + 0.32 + 0.64 = 2.85 em, or 28.5.
double textWidth(std::string_view text, double size) {
    // Advance widths of DejaVu Sans in ems, the widest of the common sans-serif faces; bytes
    // of a UTF-8 character after its first add nothing.
    double em = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        if (c >= '0' && c <= '9') em += 0.64;
        else if (c >= 'A' && c <= 'Z') em += c == 'I' ? 0.30 : (c == 'M' || c == 'W') ? 0.99 : 0.74;
        else if (c >= 'a' && c <= 'z') em += (c == 'i' || c == 'l' || c == 'j') ? 0.28 : (c == 'm' || c == 'w') ? 0.98 : 0.63;
        else if (c == ' ' || c == '.' || c == ',' || c == ':' || c == '\'') em += 0.32;
        else if (c == '_' || c == '-') em += 0.50;
        else em += 0.84;
    }
    return em * size;
}

}  // namespace quillon
