// The benchmark's chart: lines per second by thread count, one line per
// logger, each point the median run with a bar from the slowest run to the
// fastest. The scale is logarithmic, so that equal ratios (what the targets
// are about) look equally far apart. Plain SVG text, for any browser.
#include "log_bench.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace bench {

namespace {

// The plot is 500 by 326 px; the wide right margin holds the legend, which starts 20 px past the
// plot, and the value labels beside the rightmost points.
constexpr double width = 840, height = 460;
constexpr double left = 70, right = 270, top = 56, bottom = 78;  // margins around the plot
constexpr double plot_w = width - left - right, plot_h = height - top - bottom;
// value_labels pushes each label down until it sits at least this far below the one above it.
constexpr double label_gap = 13;  // the least distance between two value labels

// One colour per logger, told apart without red against green; the ceiling grey.
constexpr const char *colours[] = {"#0072b2", "#e69f00", "#cc79a7", "#009e73", "#56b4e9"};
constexpr const char *ceiling_colour = "#555555";

// Every call passes four doubles, so a format may use at most four floating conversions; extra
// arguments are ignored and output past 159 characters is cut off.
std::string fmt(const char *format, double a, double b = 0, double c = 0, double d = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

// Replaces the four characters that would break SVG text content; the single quote passes through
// unchanged.
std::string escape(const std::string &text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Only the text is escaped; attrs goes in as given, so callers pass fixed attribute text.
std::string text(double x, double y, const std::string &s, const std::string &attrs = "") {
  return fmt("<text x=\"%.1f\" y=\"%.1f\"", x, y) + " " + attrs + ">" + escape(s) + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const std::string &attrs) {
  return fmt("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"", x1, y1, x2, y2) + " " +
         attrs + "/>\n";
}

// Three significant digits with a suffix: 2,450,000 gives "2.45M", 1,500 gives "1.5k", 1,000,000
// gives "1M".
std::string rate_label(double lines_per_s) {
  if (lines_per_s >= 1e6) return fmt("%.3gM", lines_per_s / 1e6);
  if (lines_per_s >= 1e3) return fmt("%.3gk", lines_per_s / 1e3);
  return fmt("%.3g", lines_per_s);
}

// x spaces thread counts evenly by their index, not their value: with {1, 2, 8}, 8 sits at 70 +
// 500 × 2.5 / 3 ≈ 486.7. y is linear in log10, so low lands on the plot's bottom edge and high on
// its top.
struct scale {
  std::vector<unsigned> threads;
  double low, high;  // powers of ten around every value
  double x(unsigned t) const {
    const auto at = std::find(threads.begin(), threads.end(), t) - threads.begin();
    return left + plot_w * (static_cast<double>(at) + 0.5) / static_cast<double>(threads.size());
  }
  double y(double rate) const {
    return top + plot_h * (1 - std::log10(rate / low) / std::log10(high / low));
  }
};

// The slowest rate is a point's lowest and the fastest its highest, so the range covers every bar.
// The bounds are then widened to powers of ten, so 3.2e5 to 4.1e6 becomes 1e5 to 1e7. The clamps
// at 1 and 10 keep log10 defined for zero rates.
scale scale_of(const std::vector<chart_series> &all) {
  scale s{{}, 1e300, 0};
  for (const chart_series &series : all)
    for (const chart_point &p : series.points) {
      if (std::find(s.threads.begin(), s.threads.end(), p.threads) == s.threads.end())
        s.threads.push_back(p.threads);
      s.low = std::min({s.low, p.median, p.slowest});
      s.high = std::max({s.high, p.median, p.fastest});
    }
  std::sort(s.threads.begin(), s.threads.end());
  s.low = std::pow(10.0, std::floor(std::log10(std::max(s.low, 1.0))));
  s.high = std::pow(10.0, std::ceil(std::log10(std::max(s.high, 10.0))));
  // Equal bounds, for example every value exactly 1e6, would make y divide by log10(1); a tenfold
  // range avoids that.
  if (s.high <= s.low) s.high = s.low * 10;
  return s;
}

// Grid lines at 1, 2 and 5 times each power of ten, thread counts below.
std::string axes(const scale &s) {
  std::string out;
  // The 1.01 margin absorbs rounding from repeated multiplication, so the top decade's line is
  // still drawn; from 1e5 to 1e7 that gives decades 1e5, 1e6 and 1e7.
  for (double decade = s.low; decade < s.high * 1.01; decade *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double rate = decade * m;
      if (rate > s.high * 1.01) break;
      const double y = s.y(rate);
      out += line(left, y, left + plot_w, y, m == 1 ? "stroke=\"#bbbbbb\"" : "stroke=\"#e4e4e4\"");
      out += text(left - 8, y + 4, rate_label(rate), "text-anchor=\"end\"");
    }
  }
  for (unsigned t : s.threads)
    out += text(s.x(t), top + plot_h + 22, std::to_string(t) + (t == 1 ? " thread" : " threads"),
                "text-anchor=\"middle\"");
  out += text(left - 56, top - 14, "lines/s, all threads together (log scale)");
  return out;
}

// The polyline joins the medians in the order the points were pushed. Each point then gets a
// vertical bar from its slowest rate to its fastest, with a dot at the median; the ceiling's line
// is dashed.
std::string series_svg(const chart_series &series, const scale &s, const std::string &colour) {
  std::string points;
  for (const chart_point &p : series.points)
    points += fmt("%.1f,%.1f ", s.x(p.threads), s.y(p.median));
  const std::string dash = series.is_ceiling ? " stroke-dasharray=\"6 4\"" : "";
  std::string out = "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + colour + "\"" + dash +
                    " points=\"" + points + "\"/>\n";
  for (const chart_point &p : series.points) {
    const double x = s.x(p.threads);
    out += line(x, s.y(p.slowest), x, s.y(p.fastest),
                "stroke=\"" + colour + "\" stroke-width=\"1.5\"");
    out += fmt("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\"", x, s.y(p.median)) + " fill=\"" + colour +
           "\"/>\n";
  }
  return out;
}

// Entries sit 22 px apart in series order, using colour[i], so they match series_svg's colours.
std::string legend(const std::vector<chart_series> &all, const std::vector<std::string> &colour) {
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double y = top + 8 + 22 * static_cast<double>(i);
    const double x = left + plot_w + 20;
    const std::string dash = all[i].is_ceiling ? " stroke-dasharray=\"6 4\"" : "";
    out += line(x, y, x + 24, y, "stroke-width=\"2\" stroke=\"" + colour[i] + "\"" + dash);
    out += text(x + 30, y + 4, all[i].name);
  }
  return out;
}

// The median's value beside each point, moved apart where two would overlap.
std::string value_labels(const std::vector<chart_series> &all, const scale &s,
                         const std::vector<std::string> &colour) {
  std::string out;
  // Labels start 7 px above their dot, are sorted top to bottom, then pushed down only. For
  // example, y values 100, 105 and 130 become 100, 113 and 130, so a lower label can end up below
  // its own dot.
  for (unsigned t : s.threads) {
    struct label {
      double y;
      std::size_t series;
      double rate;
    };
    std::vector<label> labels;
    for (std::size_t i = 0; i < all.size(); ++i)
      for (const chart_point &p : all[i].points)
        if (p.threads == t) labels.push_back({s.y(p.median) - 7, i, p.median});
    std::sort(labels.begin(), labels.end(),
              [](const label &a, const label &b) { return a.y < b.y; });
    for (std::size_t i = 1; i < labels.size(); ++i)
      labels[i].y = std::max(labels[i].y, labels[i - 1].y + label_gap);
    for (const label &l : labels)
      out += text(s.x(t) + 9, l.y, rate_label(l.rate),
                  "font-size=\"11\" stroke=\"white\" stroke-width=\"3\" paint-order=\"stroke\" "
                  "fill=\"" +
                      colour[l.series] + "\"");
  }
  return out;
}

}  // namespace

std::string chart_svg(const std::vector<chart_series> &all, const std::string &title,
                      const std::string &note) {
  const scale s = scale_of(all);
  std::vector<std::string> colour;
  std::size_t next = 0;
  for (const chart_series &series : all)
    colour.push_back(series.is_ceiling ? ceiling_colour : colours[next++ % std::size(colours)]);

  // Later elements paint over earlier ones, so the white-stroked value labels stay readable over
  // the lines and bars.
  std::string out =
      fmt("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
          "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n",
          width, height, width, height);
  out += fmt("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", width, height);
  out += text(left - 56, 22, title, "font-size=\"15\" font-weight=\"bold\"");
  out += axes(s);
  for (std::size_t i = 0; i < all.size(); ++i) out += series_svg(all[i], s, colour[i]);
  out += value_labels(all, s, colour);
  out += legend(all, colour);
  // The note on as many lines as it has, under the thread counts.
  double y = height - 30;
  // With <=, an empty note still emits one empty line, and a trailing newline emits a last empty
  // one. Lines are 15 px apart from 430, so two lines sit at 430 and 445.
  for (std::size_t at = 0; at <= note.size();) {
    std::size_t end = note.find('\n', at);
    if (end == std::string::npos) end = note.size();
    out += text(left - 56, y, note.substr(at, end - at), "font-size=\"11\" fill=\"#555555\"");
    y += 15;
    at = end + 1;
  }
  out += "</svg>\n";
  return out;
}

}  // namespace bench
