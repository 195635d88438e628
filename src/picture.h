// Pictures: the pieces of SVG text that the plots share, and the file a picture goes to, in the
// format its name asks for: SVG as drawn, or PNG rendered from that SVG by librsvg and cairo when
// the build has them.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

enum class PictureFormat { svg, png };

// The format a file name asks for, by its extension (.svg or .png, in any case). False, with
// `why` saying what is wrong, for any other name and for .png when the build cannot render PNG.
bool pictureFormat(const std::string& path, PictureFormat& format, std::string& why);

// Whether this build renders PNG (it was built with librsvg and cairo).
bool canRenderPng();

// The bytes of the file: the SVG text itself, or the PNG it renders to at twice its size (so
// that it stays sharp on a screen of high density and in print). Fails when librsvg cannot read
// the SVG or cairo cannot make the image.
std::string pictureBytes(const std::string& svg, PictureFormat format);

// Appends printf-formatted text.
void svgAdd(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Text as SVG holds it, between tags or in an attribute.
std::string svgEscaped(std::string_view text);

// An upper bound of the width of a line of text in a sans-serif font of the given size, from
// the widest of the usual sans-serif faces (DejaVu Sans), so that labels placed by it do not
// overlap whichever face draws them.
double textWidth(std::string_view text, double size);

// Colours that people with any kind of colour blindness tell apart, and that stay apart in grey
// print (Okabe and Ito's palette).
namespace colour {
constexpr const char* black = "#000000";
constexpr const char* orange = "#E69F00";
constexpr const char* sky = "#56B4E9";
constexpr const char* green = "#009E73";
constexpr const char* yellow = "#F0E442";
constexpr const char* blue = "#0072B2";
constexpr const char* vermillion = "#D55E00";
constexpr const char* purple = "#CC79A7";
constexpr const char* grey = "#999999";
}  // namespace colour

}  // namespace quillon
