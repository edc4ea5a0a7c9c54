// The report page, "index.html": a mustache template kept as templates/index.html and
// compiled into the library, filled with these values. Every value is HTML-escaped; the
// page's own styles and scripts go in as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/timeline_html_element.h"
#include "support/error.h"

namespace quillbeam::report {

inline constexpr std::string_view QUILLBEAM_VERSION = "2022.11.1";

struct ReportTemplate {
  std::string command;
  std::string finished;
  std::string job_id;
  std::string started;
  std::vector<TimelineHTMLElement> timelines;
  // Memory over time: two inline SVG elements of our own drawing, inserted as they are.
  std::string memory_chart_plot;
  std::string memory_chart_scale;
  std::string memory_chart_error;
  std::string version = std::string(QUILLBEAM_VERSION);
  std::uint32_t cpus = 1;
  std::string python_version;
  std::string os;
  std::string hostname;
};

// The template's text, generated at build time from templates/index.html.
extern const std::string_view REPORT_PAGE_TEMPLATE;
// Foundation's and jQuery's files, written into every page as they are (checked against
// their pinned hashes at build time).
extern const std::string_view REPORT_FOUNDATION_CSS;
extern const std::string_view REPORT_JQUERY_JS;
extern const std::string_view REPORT_FOUNDATION_JS;
// The help, made from the repository's docs/ at build time: sections "help-<name>".
extern const std::string_view REPORT_HELP_HTML;

// The page for `values`. Fails when the template does not parse or render.
Result<std::string> render_report_page(const ReportTemplate& values);

}  // namespace quillbeam::report
